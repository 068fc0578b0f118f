// The descriptors of the schemes whose protocol modules are not built yet. The registry knows them
// (by name, port, protocol bits and flags), and a transfer with one of them ends as an unsupported
// protocol. A protocol module that lands defines its descriptors itself and takes them out of here.
#pragma once

namespace telk {

struct ProtocolHandler;

extern ProtocolHandler const Telk_imap_handler;
extern ProtocolHandler const Telk_imaps_handler;
extern ProtocolHandler const Telk_pop3_handler;
extern ProtocolHandler const Telk_pop3s_handler;
extern ProtocolHandler const Telk_rtsp_handler;
extern ProtocolHandler const Telk_smb_handler;
extern ProtocolHandler const Telk_smbs_handler;
extern ProtocolHandler const Telk_smtp_handler;
extern ProtocolHandler const Telk_smtps_handler;
extern ProtocolHandler const Telk_telnet_handler;

} // namespace telk
