// The tool's command-line parser over any argument vector: it answers with a status (0 or the
// exit status of an unusable command line), never crashes, and frees all it took. A command line it
// accepts names a URL or asks for help or the version. Arguments holding "@" are left out, as
// "-d @FILE" would read a file.
//
// Input: the arguments, separated by NUL bytes (at most 32).
extern "C" {
#include "tool.h"
}

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The parser's messages are the tool's own output; the sanitizers report through the descriptor.
    if (FILE* quiet = std::fopen("/dev/null", "w"))
        stderr = quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 2048)
        return 0;
    std::vector<std::string> args{"telk"};
    std::string arg;
    for (size_t i = 0; i <= size && args.size() < 33; ++i) {
        if (i == size || data[i] == 0) {
            if (arg.find('@') == std::string::npos)
                args.push_back(arg);
            arg.clear();
        } else {
            arg += char(data[i]);
        }
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    struct config cfg;
    int rc = tool_parse_args(int(args.size()), argv.data(), &cfg);
    if (rc == 0 && !cfg.url_count && !cfg.help && !cfg.version)
        std::abort(); // accepted a command line with nothing to do
    tool_config_free(&cfg);
    return 0;
}
