/*
 * Defines constant descriptors that give each scheme its name, default port, protocol bits and
 * flags, and adds no operations to them. They are built by Telk_protocol_descriptor at compile
 * time, so they exist before run-time initialisers can look one up. The IMAP and mail flag sets
 * serve both the plain and the TLS variant, with PROTO_FLAG_SSL added for the latter.
 */
#include "proto/pending.h"

#include "engine/protocol.h"

namespace telk {

namespace {

// The flag sets, by what they say. PROTO_FLAG_BIT2, BIT3 and BIT6 are carried as the schemes list
// them; nothing reads them yet.
constexpr uint32_t kImapFlags = PROTO_FLAG_BIT2 | PROTO_FLAG_URLOPTIONS;
constexpr uint32_t kMailFlags = PROTO_FLAG_BIT2 | PROTO_FLAG_BIT6 | PROTO_FLAG_URLOPTIONS; // POP3, SMTP
constexpr uint32_t kTelnetFlags = PROTO_FLAG_BIT6;
// Pins the numeric values, so a renumbered flag bit stops the build: kMailFlags is 0x404 plus
// 0x40, which gives 0x444.
static_assert(kImapFlags == 0x404 && kMailFlags == 0x444 && kTelnetFlags == 0x40);

} // namespace

constinit ProtocolHandler const Telk_imap_handler =
    Telk_protocol_descriptor("imap", 143, PROTO_IMAP, PROTO_IMAP, kImapFlags);
// The second protocol value is the plain scheme's, which puts both variants in one family.
constinit ProtocolHandler const Telk_imaps_handler =
    Telk_protocol_descriptor("imaps", 993, PROTO_IMAPS, PROTO_IMAP, kImapFlags | PROTO_FLAG_SSL);
constinit ProtocolHandler const Telk_pop3_handler =
    Telk_protocol_descriptor("pop3", 110, PROTO_POP3, PROTO_POP3, kMailFlags);
constinit ProtocolHandler const Telk_pop3s_handler =
    Telk_protocol_descriptor("pop3s", 995, PROTO_POP3S, PROTO_POP3, kMailFlags | PROTO_FLAG_SSL);
constinit ProtocolHandler const Telk_rtsp_handler =
    Telk_protocol_descriptor("rtsp", 554, PROTO_RTSP, PROTO_RTSP, 0);
constinit ProtocolHandler const Telk_smb_handler =
    Telk_protocol_descriptor("smb", 445, PROTO_SMB, PROTO_SMB, 0);
constinit ProtocolHandler const Telk_smbs_handler =
    Telk_protocol_descriptor("smbs", 445, PROTO_SMBS, PROTO_SMB, PROTO_FLAG_SSL);
constinit ProtocolHandler const Telk_smtp_handler =
    Telk_protocol_descriptor("smtp", 25, PROTO_SMTP, PROTO_SMTP, kMailFlags);
constinit ProtocolHandler const Telk_smtps_handler =
    Telk_protocol_descriptor("smtps", 465, PROTO_SMTPS, PROTO_SMTP, kMailFlags | PROTO_FLAG_SSL);
constinit ProtocolHandler const Telk_telnet_handler =
    Telk_protocol_descriptor("telnet", 23, PROTO_TELNET, PROTO_TELNET, kTelnetFlags);

} // namespace telk
