// The library's records that headers name by pointer without needing their definition. A header
// that only passes them around includes this instead of declaring them again.
#pragma once

namespace telk {

struct ClientReader;    // engine/creader.h
struct ClientWriter;    // engine/cwriter.h
struct ConnFilter;      // conn/cfilters.h
struct Connection;      // conn/connection.h
struct DnsEntry;        // resolve/dnscache.h
struct FilterType;      // conn/cfilters.h
struct MultiHandle;     // engine/multi.h
struct Pollset;         // engine/pollset.h
struct ProtocolHandler; // engine/protocol.h
struct ShareHandle;     // easy/share.h
struct Transfer;        // easy/transfer.h

} // namespace telk
