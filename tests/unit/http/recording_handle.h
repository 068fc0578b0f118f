// An easy handle whose callbacks record what they get: body bytes, header lines and the verbose text
// lines. Shared by the HTTP test programs.
#pragma once

#include "easy/transfer.h"

#include <string>
#include <telk/telk.h>
#include <vector>

namespace telk {

// Collects what a transfer hands to its callbacks, so that a test can check it after the transfer.
// RecordingHandle registers the three sink functions with its own Sink as their user pointer, so
// they all append to that one object, and said() searches the text lines kept there. A test looks
// at ok before using the handle, because a failed init or a refused option leaves it false.
struct Sink {
    std::string body;
    std::vector<std::string> headers;
    std::vector<std::string> texts;
    bool fail_body = false; // the write callback refuses the body
};

inline size_t sink_body(char* buf, size_t size, size_t n, void* user)
{
    Sink* s = static_cast<Sink*>(user);
    // Answers 0 bytes taken and leaves body as it was, so a test can tell a refused block from a
    // recorded one.
    if (s->fail_body)
        return 0;
    s->body.append(buf, size * n);
    return size * n;
}

inline size_t sink_header(char* buf, size_t size, size_t n, void* user)
{
    static_cast<Sink*>(user)->headers.emplace_back(buf, size * n);
    return size * n;
}

inline int sink_debug(TELK*, telk_infotype type, char* data, size_t size, void* user)
{
    if (type == TELKINFO_TEXT)
        static_cast<Sink*>(user)->texts.emplace_back(data, size);
    return 0;
}

// Whether the verbose output had exactly this line.
inline bool said(Sink const& s, std::string const& line)
{
    for (std::string const& text : s.texts) {
        // The recorded text ends in a newline that the caller leaves out: "Done" matches "Done\n"
        // but not "Done".
        if (text == line + "\n")
            return true;
    }
    return false;
}

class RecordingHandle {
public:
    RecordingHandle()
    {
        easy = telk_easy_init();
        if (!easy)
            return;
        t = Telk_transfer_of(easy);
        errbuf[0] = '\0';
        // The chain stops at the first refused option, so ok means that all eight were accepted.
        ok = telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, sink_body) == TELKE_OK &&
             telk_easy_setopt(easy, TELKOPT_WRITEDATA, &sink) == TELKE_OK &&
             telk_easy_setopt(easy, TELKOPT_HEADERFUNCTION, sink_header) == TELKE_OK &&
             telk_easy_setopt(easy, TELKOPT_HEADERDATA, &sink) == TELKE_OK &&
             telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf) == TELKE_OK &&
             telk_easy_setopt(easy, TELKOPT_VERBOSE, 1L) == TELKE_OK &&
             telk_easy_setopt(easy, TELKOPT_DEBUGFUNCTION, sink_debug) == TELKE_OK &&
             telk_easy_setopt(easy, TELKOPT_DEBUGDATA, &sink) == TELKE_OK;
    }
    ~RecordingHandle() { telk_easy_cleanup(easy); }
    // The easy handle holds the addresses of sink and errbuf, and a copy would clean up the same
    // handle twice.
    RecordingHandle(RecordingHandle const&) = delete;
    RecordingHandle& operator=(RecordingHandle const&) = delete;

    TELK* easy = nullptr;
    Transfer* t = nullptr;
    bool ok = false;
    Sink sink;
    char errbuf[TELK_ERROR_SIZE];
};

} // namespace telk
