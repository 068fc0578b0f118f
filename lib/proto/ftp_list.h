// FTP wildcard transfers: the directory-list parser (the Unix long-listing and the Windows NT LIST
// formats) that turns a listing into entries matching a pattern, and the step that walks a wildcard
// transfer through its listing pass and one pass per matching file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct ListParser;
struct Wildcard;

// A parser adding the entries whose names match wc->pattern to wc->filelist; null without memory.
[[nodiscard]] ListParser* Telk_list_parser_create(Transfer* t, Wildcard* wc);
void Telk_list_parser_free(ListParser* p);
// Feeds listing bytes; problems are recorded (the first error is kept) and reported by
// Telk_list_parser_error. Always accepts everything.
void Telk_list_parser_feed(ListParser* p, char const* bytes, size_t len);
TELKcode Telk_list_parser_error(ListParser const* p);
// The write callback the listing pass installs, with the transfer as its data.
size_t Telk_list_parser_write(char* buf, size_t size, size_t n, void* transfer);

// Why the DO of a wildcard pass may end early.
enum class WildcardStep { Proceed, NothingToDo };
// The wildcard state machine at the start of an FTP DO. On Proceed, *path is the path of this pass
// (owned by the caller): the directory for the listing pass, the directory and the encoded file name
// for a download pass. The wildcard record's state tells which.
// A known size of the file from the listing goes to *known_size (-1 when none).
[[nodiscard]] TELKcode Telk_ftp_wildcard_step(Transfer* t, char const* url_path, char** path,
                                              int64_t* known_size, WildcardStep* out);
// The end of a pass that downloaded a file: the chunk-end callback.
void Telk_ftp_wildcard_file_done(Transfer* t);
// A failed pass ends the wildcard transfer: the write callback comes back, the record is cleared.
void Telk_ftp_wildcard_abandon(Transfer* t);

} // namespace telk
