// The client reader stack against a scripted read callback set through telk_easy_setopt.
#include "conn/connection.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "engine/creader.h"
#include "engine/multi.h"
#include "engine/protocol.h"
#include "support/alloc_hooks.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <unistd.h>
#include <vector>

namespace telk {
namespace {

// What one read callback call answers.
enum class Answer { Data, Pause, Abort, Funny, Eof };

// The scripted upload source behind on_read. Each call takes its answer from script by call
// number; a Data answer copies as much as the buffer, chunk and the next cut or the end of the
// data allow. Tests assign Source{} between cases, which also clears t, so t has to be set again
// afterwards.
struct Source {
    std::string data;
    size_t pos = 0;
    size_t chunk = SIZE_MAX;    // the most bytes one call gives
    std::vector<size_t> cuts;   // when set, call i ends at data offset cuts[i]
    std::vector<Answer> script; // answers of the first calls; Data afterwards
    int calls = 0;
    // Lets a test check how much the library asks for at once, for instance while it skips input.
    size_t largest_ask = 0;
    // Needs t to be set, because the callback state is looked up through its multi handle.
    bool check_in_callback = false;
    bool saw_outside_callback = false;
    Transfer* t = nullptr;

    size_t read(char* buf, size_t n)
    {
        // Every call counts, also one that answers with a pause, an error or the end, so an
        // unchanged calls proves that the library did not call back.
        size_t call = static_cast<size_t>(calls++);
        if (n > largest_ask)
            largest_ask = n;
        if (check_in_callback && !Telk_multi_in_callback(t->multi))
            saw_outside_callback = true;
        Answer a = call < script.size() ? script[call] : Answer::Data;
        switch (a) {
        case Answer::Pause: return TELK_READFUNC_PAUSE;
        case Answer::Abort: return TELK_READFUNC_ABORT;
        // One more than the buffer holds. Nothing is copied; just the returned count is wrong.
        case Answer::Funny: return n + 1;
        case Answer::Eof: return 0;
        case Answer::Data: break;
        }
        size_t end = data.size();
        if (!cuts.empty()) {
            // The first cut beyond pos ends this call. With 5 bytes and cuts {2}, the first call
            // gives 2 bytes; the second finds no later cut and gives the other 3. A cut at 0
            // therefore splits nothing.
            for (size_t c : cuts) {
                if (c > pos) {
                    end = c;
                    break;
                }
            }
        }
        // At the end of the data this is 0, which the library takes as end of input. pos must not
        // pass end, since the subtraction is unsigned.
        size_t take = std::min({n, chunk, end - pos});
        memcpy(buf, data.data() + pos, take);
        pos += take;
        return take;
    }
};

// The callback offers size * n bytes of room, and read counts in bytes.
size_t on_read(char* buf, size_t size, size_t n, void* user)
{
    return static_cast<Source*>(user)->read(buf, size * n);
}

// Shared by the resume and rewind tests: answer selects the callback's result, and offsets shows
// where and how often a seek was asked for.
struct SeekLog {
    std::vector<telk_off_t> offsets;
    int answer = TELK_SEEKFUNC_OK;
    Source* src = nullptr; // moved to the offset on success
};

int on_seek(void* user, telk_off_t offset, int origin)
{
    SeekLog* log = static_cast<SeekLog*>(user);
    EXPECT_EQ(origin, SEEK_SET);
    // Logged before the answer is looked at, so refused seeks appear too. The source moves just on
    // success; after TELK_SEEKFUNC_CANTSEEK it stays where it was, and the library has to read its
    // way forward.
    log->offsets.push_back(offset);
    if (log->answer == TELK_SEEKFUNC_OK && log->src)
        log->src->pos = static_cast<size_t>(offset);
    return log->answer;
}

// Unlike SeekLog this has no link to the source: a restart that reports success leaves Source::pos
// where it was.
struct IoctlLog {
    std::vector<int> commands;
    telkioerr answer = TELKIOE_OK;
};

telkioerr on_ioctl(TELK*, int cmd, void* user)
{
    IoctlLog* log = static_cast<IoctlLog*>(user);
    log->commands.push_back(cmd);
    return log->answer;
}

int on_debug(TELK*, telk_infotype type, char* data, size_t size, void* user)
{
    // Headers and payload are dropped. Each text line becomes one entry with its newline, the form
    // that said searches for.
    if (type == TELKINFO_TEXT)
        static_cast<std::vector<std::string>*>(user)->emplace_back(data, size);
    return 0;
}

// data keeps what was delivered before an error, and rc and eos come from the last read, so a test
// can check both the bytes and how the reading ended.
struct ReadResult {
    std::string data;
    TELKcode rc = TELKE_OK;
    bool eos = false;
};

// Reads until the end, an error or a read that brings nothing (paused).
ReadResult read_all(Transfer* t, size_t bufsize)
{
    ReadResult r;
    std::vector<char> buf(bufsize);
    // The bound turns a reader that never ends into a failed check instead of a hanging test.
    for (int guard = 0; guard < 100000; ++guard) {
        size_t n = 0;
        bool eos = false;
        r.rc = Telk_client_read(t, buf.data(), buf.size(), &n, &eos);
        if (r.rc != TELKE_OK)
            break;
        // The end may be reported together with the last bytes, so they are stored before eos is
        // looked at.
        r.data.append(buf.data(), n);
        r.eos = eos;
        if (eos || !n)
            break;
    }
    return r;
}

class ClientReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        easy = telk_easy_init();
        ASSERT_NE(easy, nullptr);
        t = Telk_transfer_of(easy);
        src.t = t;
        errbuf[0] = '\0';
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_READFUNCTION, on_read), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_READDATA, &src), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
        // Text reaches on_debug only with verbose on, and said depends on it.
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_VERBOSE, 1L), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_DEBUGFUNCTION, on_debug), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_DEBUGDATA, &texts), TELKE_OK);
    }
    void TearDown() override
    {
        // A test may have pointed conn at a local Connection that no longer exists, so it is
        // detached before the cleanup could look at it.
        t->conn = nullptr;
        telk_easy_cleanup(easy);
    }

    // What entering CONNECT and starting the request fix: the read callback and the upload size.
    void start_request(int64_t infile_size)
    {
        // These tests never enter the state that copies the options into the working fields. It
        // must be done before the first read, which creates the default reader from them.
        t->fread_func = t->set.fread_func_set;
        t->in = t->set.in_set;
        t->infile_size = infile_size;
    }

    // Both steps are needed: the handle stores no new message while errorbuf says that one is
    // present, so emptying the text alone would leave the next case without its message.
    void fresh_error()
    {
        errbuf[0] = '\0';
        t->state.errorbuf = false;
        texts.clear();
    }

    bool said(char const* line)
    {
        // Traced lines end in a newline; callers pass the text without it.
        std::string want = std::string(line) + "\n";
        for (std::string const& s : texts) {
            if (s == want)
                return true;
        }
        return false;
    }

    TELK* easy = nullptr;
    Transfer* t = nullptr;
    Source src;
    char errbuf[TELK_ERROR_SIZE];
    std::vector<std::string> texts;
};

TEST_F(ClientReaderTest, ReadsTheCallbackWithShortReadsAndDeclaredSizes)
{
    std::string const data = "The quick brown fox jumps over the lazy dog";
    // A size of -1 means unknown, so the callback's 0 ends the data. With size 10, chunk 3 and
    // buffer 4 the calls give 3, 3, 3 and 1 bytes: the last one may ask for just the byte still
    // owed.
    struct Case {
        int64_t size;
        size_t chunk;
        size_t bufsize;
        size_t delivered;
    } const cases[] = {
        {-1, SIZE_MAX, 1024, data.size()}, {-1, 1, 1024, data.size()},
        {-1, 5, 3, data.size()},           {static_cast<int64_t>(data.size()), 7, 16, data.size()},
        {10, SIZE_MAX, 1024, 10},          {10, 3, 4, 10},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " chunk " << c.chunk << " buf " << c.bufsize);
        // A reader left from the previous case would keep its size and its end state; without one,
        // the next read builds a new reader.
        Telk_readers_free_all(t);
        src = Source{};
        src.t = t;
        src.data = data;
        src.chunk = c.chunk;
        start_request(c.size);
        ReadResult r = read_all(t, c.bufsize);
        EXPECT_EQ(r.rc, TELKE_OK);
        EXPECT_TRUE(r.eos);
        EXPECT_EQ(r.data, data.substr(0, c.delivered));
        // A declared size is never exceeded, not even by asking for more.
        EXPECT_LE(src.pos, c.delivered);
        // The callback reader is the top of the stack, so nothing converts its output.
        EXPECT_EQ(Telk_reader_find_by_type(t, &kInReader), t->reader_stack);
        // The length stays the declared one, even after all of it was read.
        EXPECT_EQ(Telk_upload_length(t), c.size);
        // More reads after the end keep reporting the end without calling back.
        int calls = src.calls;
        EXPECT_TRUE(read_all(t, 8).eos);
        EXPECT_EQ(src.calls, calls);
    }
}

TEST_F(ClientReaderTest, CallbackFailures)
{
    // sticky marks failures that the reader must remember: a further read returns the same code
    // without another callback. In the first row 5 bytes arrive, then the end, hence "5/10".
    struct Case {
        char const* name;
        std::vector<Answer> script;
        int64_t size;
        TELKcode rc;
        char const* message;
        bool sticky;
    } const cases[] = {
        {"short of the declared size",
         {Answer::Data, Answer::Eof},
         10,
         TELKE_READ_ERROR,
         "client read function EOF fail, only 5/10 of needed bytes read",
         false},
        {"more than asked",
         {Answer::Funny},
         -1,
         TELKE_READ_ERROR,
         "read function returned funny value",
         true},
        {"abort",
         {Answer::Data, Answer::Abort},
         -1,
         TELKE_ABORTED_BY_CALLBACK,
         "operation aborted by callback",
         true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Telk_readers_free_all(t);
        fresh_error();
        src = Source{};
        src.t = t;
        src.data = "12345";
        src.script = c.script;
        start_request(c.size);
        ReadResult r = read_all(t, 64);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_STREQ(errbuf, c.message);
        if (c.sticky) {
            int calls = src.calls;
            char buf[8];
            // n and eos start with wrong values, so the checks below show that a failing read
            // resets them.
            size_t n = 1;
            bool eos = true;
            EXPECT_EQ(Telk_client_read(t, buf, sizeof buf, &n, &eos), c.rc);
            EXPECT_EQ(n, 0u);
            EXPECT_FALSE(eos);
            EXPECT_EQ(src.calls, calls);
        }
    }
}

TEST_F(ClientReaderTest, PauseAndUnpause)
{
    // Whether a callback is running is recorded on the multi handle, so this test needs a real
    // one.
    TELKM* multi = telk_multi_init();
    ASSERT_NE(multi, nullptr);
    ASSERT_EQ(telk_multi_add_handle(multi, easy), TELKM_OK);
    src.data = "abcdef";
    src.chunk = 2;
    // The first call gives "ab", the second pauses, and later ones give data again.
    src.script = {Answer::Data, Answer::Pause};
    src.check_in_callback = true;
    start_request(-1);

    // read_all stops here because the paused read brings no bytes and no end. The bytes from
    // before the pause are delivered and the code is still TELKE_OK.
    ReadResult r = read_all(t, 64);
    EXPECT_EQ(r.rc, TELKE_OK);
    EXPECT_EQ(r.data, "ab");
    EXPECT_FALSE(r.eos);
    EXPECT_TRUE(Telk_readers_paused(t));
    // The pause is recorded in the request as well as in the reader.
    EXPECT_TRUE(t->req.keepon & KEEP_SEND_PAUSE);

    // Unpausing just lifts the pause; the callback is asked again by the next read.
    ASSERT_EQ(Telk_readers_unpause(t), TELKE_OK);
    EXPECT_FALSE(Telk_readers_paused(t));
    r = read_all(t, 64);
    EXPECT_EQ(r.data, "cdef");
    EXPECT_TRUE(r.eos);
    EXPECT_FALSE(src.saw_outside_callback);
    // The mark must also be gone once the callback has returned.
    EXPECT_FALSE(Telk_multi_in_callback(t->multi));
    // The fixture still owns the easy handle, so it leaves the multi handle before that is
    // destroyed.
    ASSERT_EQ(telk_multi_remove_handle(multi, easy), TELKM_OK);
    ASSERT_EQ(telk_multi_cleanup(multi), TELKM_OK);
}

TEST_F(ClientReaderTest, PauseIsRefusedWithoutNetwork)
{
    Connection conn{};
    // The "file" scheme works without a network connection, so a pause there is reported as a read
    // error.
    conn.handler = Telk_lookup_scheme_string("file");
    t->conn = &conn;
    src.data = "abc";
    src.script = {Answer::Pause};
    start_request(-1);
    ReadResult r = read_all(t, 64);
    EXPECT_EQ(r.rc, TELKE_READ_ERROR);
    EXPECT_STREQ(errbuf, "Read callback asked for PAUSE when not supported");
    // A refused pause must leave no trace in the reader or the request, or sending would wait for
    // an unpause.
    EXPECT_FALSE(Telk_readers_paused(t));
    EXPECT_FALSE(t->req.keepon & KEEP_SEND_PAUSE);
}

TEST_F(ClientReaderTest, BufferReader)
{
    char const text[] = "hello world";
    ASSERT_EQ(Telk_reader_set_buf(t, text, 11), TELKE_OK);
    EXPECT_EQ(Telk_upload_length(t), 11);
    // A rewind is needed once something was read, not merely because a reader exists.
    EXPECT_FALSE(Telk_readers_need_rewind(t));
    ReadResult r = read_all(t, 3);
    EXPECT_EQ(r.rc, TELKE_OK);
    EXPECT_EQ(r.data, "hello world");
    EXPECT_TRUE(r.eos);
    EXPECT_TRUE(Telk_readers_need_rewind(t));
    EXPECT_EQ(Telk_reader_resume_from(t, 2), TELKE_READ_ERROR); // reading started
    // Rewinding a buffer needs no callback: the same reader starts over at its first byte.
    ASSERT_EQ(Telk_readers_rewind(t), TELKE_OK);
    EXPECT_EQ(read_all(t, 64).data, "hello world");

    // An offset of 0 or below changes nothing. 6 leaves 11 - 6 = 5 bytes, 11 leaves an empty body
    // that ends at once, and 12 lies beyond the buffer and is refused.
    struct Case {
        int64_t offset;
        TELKcode rc;
        char const* rest;
    } const cases[] = {
        {0, TELKE_OK, "hello world"}, {-4, TELKE_OK, "hello world"},   {6, TELKE_OK, "world"},
        {11, TELKE_OK, ""},           {12, TELKE_READ_ERROR, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.offset);
        // Installing the buffer again replaces the reader used by the previous case, which would
        // refuse to resume after being read.
        ASSERT_EQ(Telk_reader_set_buf(t, text, 11), TELKE_OK);
        EXPECT_EQ(Telk_reader_resume_from(t, c.offset), c.rc);
        if (c.rest) {
            EXPECT_EQ(Telk_upload_length(t), static_cast<int64_t>(strlen(c.rest)));
            ReadResult rr = read_all(t, 64);
            EXPECT_EQ(rr.data, c.rest);
            EXPECT_TRUE(rr.eos);
        }
    }
}

TEST_F(ClientReaderTest, NullReaderAndLengthsWithoutReaders)
{
    // Without readers the length is unknown, not 0, and there is nothing to resume.
    EXPECT_EQ(Telk_upload_length(t), -1);
    EXPECT_EQ(Telk_client_length(t), -1);
    EXPECT_EQ(Telk_reader_resume_from(t, 1), TELKE_READ_ERROR);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_CRLF, 1L), TELKE_OK);
    ASSERT_EQ(Telk_reader_set_null(t), TELKE_OK);
    // Nothing to convert in no data: no line conversion in front.
    EXPECT_EQ(t->reader_stack->type, &kNullReader);
    EXPECT_EQ(t->reader_stack->next, nullptr);
    // Here the length is known to be 0, unlike the -1 from before a reader was set.
    EXPECT_EQ(Telk_upload_length(t), 0);
    ReadResult r = read_all(t, 16);
    EXPECT_TRUE(r.eos);
    EXPECT_EQ(r.data, "");
    EXPECT_EQ(Telk_reader_resume_from(t, 1), TELKE_READ_ERROR);
}

TEST_F(ClientReaderTest, DefaultReaderIsInstalledForTheUploadSize)
{
    src.data = "0123456789";
    // No reader is installed by the test: the first read does it and takes its limit from this
    // size, so 4 of the 10 bytes are delivered.
    start_request(4);
    ReadResult r = read_all(t, 64);
    EXPECT_EQ(r.data, "0123");
    EXPECT_TRUE(r.eos);
    ASSERT_NE(t->reader_stack, nullptr);
    EXPECT_EQ(t->reader_stack->type, &kInReader);
}

// LF to CRLF for every LF not already after a CR.
std::string to_crlf(std::string const& in)
{
    std::string out;
    char prev = 0;
    for (char ch : in) {
        // prev is the last input character, not the last one written. So "\n\n" becomes two full
        // line ends, while "\r\r\n" stays as it is.
        if (ch == '\n' && prev != '\r')
            out += '\r';
        out += ch;
        prev = ch;
    }
    return out;
}

TEST_F(ClientReaderTest, LineConversionAcrossEveryBoundary)
{
    // Line ends at the start, in a row and after a doubled CR, a final CR with no LF after it, and
    // input that is nothing but a line end.
    std::string const inputs[] = {
        "a\nb\r\nc",
        "\n\n\r\n\r\r\nx\n",
        "no line ends at all\r",
        "\r\n",
    };
    // Two switches turn the conversion on, the option and the ASCII preference of the transfer;
    // each is tried with the other off.
    for (bool via_crlf_option : {true, false}) {
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_CRLF, via_crlf_option ? 1L : 0L), TELKE_OK);
        t->state.prefer_ascii = !via_crlf_option;
        for (std::string const& in : inputs) {
            std::string const want = to_crlf(in);
            // Every split of the source into two reads, and byte by byte; every caller buffer size.
            for (size_t cut = 0; cut <= in.size() + 1; ++cut) {
                // With a buffer of 1, an inserted CR and its LF fall into different reads, so the
                // converter has to hold the LF back until the next one.
                for (size_t bufsize = 1; bufsize <= want.size() + 1; ++bufsize) {
                    SCOPED_TRACE(testing::Message() << "input " << testing::PrintToString(in) << " cut "
                                                    << cut << " buf " << bufsize);
                    Telk_readers_free_all(t);
                    src = Source{};
                    src.t = t;
                    src.data = in;
                    // Cuts up to the input size give at most two reads; the one extra round of the
                    // loop selects single bytes instead. A cut between CR and LF checks that the
                    // converter remembers the CR across source reads.
                    if (cut <= in.size())
                        src.cuts = {cut};
                    else
                        src.chunk = 1;
                    start_request(static_cast<int64_t>(in.size()));
                    // Installed explicitly so that the stack and the lengths can be checked before
                    // anything is read.
                    ASSERT_EQ(Telk_reader_set_fread(t, t->infile_size), TELKE_OK);
                    ASSERT_EQ(t->reader_stack->type, &kLineconvReader);
                    // Each inserted CR makes the upload longer, so its length cannot be known in
                    // advance; the length of the source itself still can.
                    EXPECT_EQ(Telk_upload_length(t), -1);
                    EXPECT_EQ(Telk_client_length(t), static_cast<int64_t>(in.size()));
                    ReadResult r = read_all(t, bufsize);
                    EXPECT_EQ(r.rc, TELKE_OK);
                    EXPECT_TRUE(r.eos);
                    EXPECT_EQ(r.data, want);
                }
            }
        }
    }
}

TEST_F(ClientReaderTest, NoConversionWithoutTheSwitches)
{
    src.data = "a\nb";
    start_request(3);
    ASSERT_EQ(Telk_reader_set_fread(t, 3), TELKE_OK);
    // Without a converter on top, the bare LF passes through unchanged.
    EXPECT_EQ(t->reader_stack->type, &kInReader);
    EXPECT_EQ(read_all(t, 64).data, "a\nb");
}

TEST_F(ClientReaderTest, ResumeFrom)
{
    // rest is what remains to be sent, or null where resuming fails. With 5 declared bytes and
    // offset 3, "de" is left; with 3 and 3 nothing is left, which is reported as an error rather
    // than sent as an empty body.
    struct Case {
        char const* name;
        bool seek;
        int seek_answer;
        int64_t size;
        std::string data;
        int64_t offset;
        TELKcode rc;
        char const* message;
        char const* rest;
    } const cases[] = {
        {"skip by reading", false, 0, -1, "abcdefgh", 3, TELKE_OK, "", "defgh"},
        {"skip all of a declared size", false, 0, 3, "abc", 3, TELKE_PARTIAL_FILE,
         "File already completely uploaded", nullptr},
        {"skip part of a declared size", false, 0, 5, "abcde", 3, TELKE_OK, "", "de"},
        {"input too short", false, 0, -1, "ab", 3, TELKE_READ_ERROR, "Could only read 2 bytes from the input",
         nullptr},
        {"seek", true, TELK_SEEKFUNC_OK, -1, "abcdefgh", 3, TELKE_OK, "", "defgh"},
        {"seek fails", true, TELK_SEEKFUNC_FAIL, -1, "abcdefgh", 3, TELKE_READ_ERROR, "Could not seek stream",
         nullptr},
        {"cannot seek", true, TELK_SEEKFUNC_CANTSEEK, -1, "abcdefgh", 3, TELKE_OK, "", "defgh"},
        {"skip in pieces", false, 0, -1, std::string(10000, 'x') + "tail", 10000, TELKE_OK, "", "tail"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Telk_readers_free_all(t);
        fresh_error();
        src = Source{};
        src.t = t;
        src.data = c.data;
        SeekLog seek;
        seek.answer = c.seek_answer;
        seek.src = &src;
        // Options outlast a case, so null must remove a callback that an earlier case set.
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_SEEKFUNCTION, c.seek ? on_seek : nullptr), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_SEEKDATA, &seek), TELKE_OK);
        start_request(c.size);
        // Resuming acts on an installed reader and fails without one, so this comes first.
        ASSERT_EQ(Telk_reader_set_fread(t, c.size), TELKE_OK);
        EXPECT_EQ(Telk_reader_resume_from(t, c.offset), c.rc);
        EXPECT_STREQ(errbuf, c.message);
        if (c.seek) {
            // The seek is tried once with the full offset, also when it is refused and reading
            // takes over.
            EXPECT_EQ(seek.offsets, (std::vector<telk_off_t>{c.offset}));
        }
        // Skipping by reading goes through pieces of at most 4096 bytes, so the 10000 byte case
        // needs at least three calls.
        EXPECT_LE(src.largest_ask, 4096u);
        if (c.rest) {
            EXPECT_EQ(read_all(t, 64).data, c.rest);
        }
    }
    // Once data was read, the start can no longer move.
    ASSERT_EQ(Telk_reader_resume_from(t, 1), TELKE_READ_ERROR);
}

TEST_F(ClientReaderTest, RewindBeforeAResentRequest)
{
    // When both callbacks are set, the seek one is used. The failure messages carry the number the
    // callback returned, while the last row has no callback to blame.
    struct Case {
        char const* name;
        bool seek;
        int seek_answer;
        bool ioctl;
        telkioerr ioctl_answer;
        TELKcode rc;
        char const* message;
    } const cases[] = {
        {"seek callback", true, TELK_SEEKFUNC_OK, true, TELKIOE_OK, TELKE_OK, ""},
        {"seek callback fails", true, TELK_SEEKFUNC_FAIL, false, TELKIOE_OK, TELKE_SEND_FAIL_REWIND,
         "seek callback returned error 1"},
        {"ioctl callback", false, 0, true, TELKIOE_OK, TELKE_OK, ""},
        {"ioctl callback fails", false, 0, true, TELKIOE_FAILRESTART, TELKE_SEND_FAIL_REWIND,
         "ioctl callback returned error 2"},
        {"no way to rewind", false, 0, false, TELKIOE_OK, TELKE_SEND_FAIL_REWIND,
         "necessary data rewind was not possible"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Telk_client_cleanup(t);
        fresh_error();
        src = Source{};
        src.t = t;
        src.data = "payload";
        SeekLog seek;
        seek.answer = c.seek_answer;
        seek.src = &src;
        IoctlLog ioctl;
        ioctl.answer = c.ioctl_answer;
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_SEEKFUNCTION, c.seek ? on_seek : nullptr), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_SEEKDATA, &seek), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_IOCTLFUNCTION, c.ioctl ? on_ioctl : nullptr), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_IOCTLDATA, &ioctl), TELKE_OK);
        start_request(7);
        // A buffer of 4 takes the 7 bytes in two reads, so the source stands at its end before the
        // rewind.
        ASSERT_EQ(read_all(t, 4).data, "payload");
        ASSERT_TRUE(Telk_readers_need_rewind(t));

        // The request is sent again: the readers stay for the rewind.
        t->req.rewind_read = true;
        Telk_client_reset(t);
        ASSERT_NE(t->reader_stack, nullptr);
        // The start performs the pending rewind. On success it clears the flag and drops the
        // readers, so the repeated request builds new ones; on failure the flag stays set.
        EXPECT_EQ(Telk_client_start(t), c.rc);
        EXPECT_STREQ(errbuf, c.message);
        if (c.seek) {
            EXPECT_EQ(seek.offsets, (std::vector<telk_off_t>{0}));
        }
        // The seek callback is preferred: the ioctl one is only asked without it.
        EXPECT_EQ(ioctl.commands,
                  (c.ioctl && !c.seek ? std::vector<int>{TELKIOCMD_RESTARTREAD} : std::vector<int>{}));
        if (c.rc == TELKE_OK) {
            EXPECT_FALSE(t->req.rewind_read);
            EXPECT_EQ(t->reader_stack, nullptr);
            // Just the seek callback moves the test source, so only then can the payload be read a
            // second time.
            if (c.seek) {
                start_request(7);
                EXPECT_EQ(read_all(t, 64).data, "payload");
            }
        } else {
            EXPECT_TRUE(said("rewind of client reader 'cr-in' failed: 65"));
            EXPECT_TRUE(t->req.rewind_read);
        }
        // A failed rewind leaves the flag set, and the next case has to begin without one pending.
        t->req.rewind_read = false;
    }
}

TEST_F(ClientReaderTest, NothingToRewindBeforeTheCallbackWasUsed)
{
    start_request(7);
    ASSERT_EQ(Telk_reader_set_fread(t, 7), TELKE_OK);
    // The reader exists, but its callback was never called, so the source has not moved. The start
    // below therefore succeeds although no seek or ioctl callback is set.
    EXPECT_FALSE(Telk_readers_need_rewind(t));
    t->req.rewind_read = true;
    EXPECT_EQ(Telk_client_start(t), TELKE_OK);
    EXPECT_EQ(t->reader_stack, nullptr);
}

TEST_F(ClientReaderTest, ResetWithoutRewindClearsTheReaders)
{
    ASSERT_EQ(Telk_reader_set_buf(t, "abc", 3), TELKE_OK);
    // No rewind is pending, so the reset frees the readers, and the start that follows has nothing
    // to do.
    Telk_client_reset(t);
    EXPECT_EQ(t->reader_stack, nullptr);
    EXPECT_EQ(Telk_client_start(t), TELKE_OK);
}

TEST_F(ClientReaderTest, DefaultCallbackRewindsARegularFileButNotAPipe)
{
    // A null callback selects the library's default, which reads from the FILE given as
    // TELKOPT_READDATA.
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_READFUNCTION, static_cast<telk_read_callback>(nullptr)),
              TELKE_OK);
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_GE(fputs("file body", file), 0);
    // Puts the stream back to its first byte after the write, or the upload would start at the
    // end.
    rewind(file);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_READDATA, file), TELKE_OK);
    start_request(9);
    EXPECT_EQ(read_all(t, 4).data, "file body");
    t->req.rewind_read = true;
    Telk_client_reset(t);
    // With no seek or ioctl callback set, this depends on repositioning the file itself.
    ASSERT_EQ(Telk_client_start(t), TELKE_OK);
    // The successful start dropped the readers, so the second read needs the request fields in
    // place for a new one.
    start_request(9);
    EXPECT_EQ(read_all(t, 64).data, "file body");
    fclose(file);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "pipe", 4), 4);
    // With the write end closed, the stream reports its end after the four bytes instead of
    // blocking.
    close(fds[1]);
    // The stream takes over the descriptor, so the fclose at the end closes it too.
    FILE* pipe_in = fdopen(fds[0], "r");
    ASSERT_NE(pipe_in, nullptr);
    Telk_client_cleanup(t);
    fresh_error();
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_READDATA, pipe_in), TELKE_OK);
    start_request(4);
    EXPECT_EQ(read_all(t, 64).data, "pipe");
    t->req.rewind_read = true;
    Telk_client_reset(t);
    // A pipe cannot be repositioned, so the default callback runs into the same error as a custom
    // one without a rewind callback.
    EXPECT_EQ(Telk_client_start(t), TELKE_SEND_FAIL_REWIND);
    EXPECT_STREQ(errbuf, "necessary data rewind was not possible");
    t->req.rewind_read = false;
    Telk_client_cleanup(t);
    fclose(pipe_in);
}

TEST(ClientReaderAlloc, ReaderCreationSweep)
{
    // The body returns false when a step failed. It has to release everything on that path too, so
    // failures are carried in ok instead of returned early.
    uint64_t used = telk_test::sweep_allocation_failures([] {
        TELK* e = telk_easy_init();
        if (!e)
            return false;
        Transfer* x = Telk_transfer_of(e);
        Source s;
        s.t = x;
        s.data = "one\ntwo\n";
        bool ok = telk_easy_setopt(e, TELKOPT_READFUNCTION, on_read) == TELKE_OK &&
                  telk_easy_setopt(e, TELKOPT_READDATA, &s) == TELKE_OK &&
                  telk_easy_setopt(e, TELKOPT_CRLF, 1L) == TELKE_OK;
        // Does by hand what the fixture's start_request does, since this test has no fixture.
        x->fread_func = x->set.fread_func_set;
        x->in = x->set.in_set;
        x->infile_size = 8;
        // Installs the default reader with line conversion on the first read.
        ReadResult r;
        if (ok) {
            r = read_all(x, 3);
            ok = r.rc == TELKE_OK;
        }
        if (ok) {
            // Checked just when the reads succeeded. The two inserted CRs turn 8 bytes into 10,
            // read through a buffer of 3.
            EXPECT_EQ(r.data, "one\r\ntwo\r\n");
        }
        // The CRLF option is still on here. Each of these calls replaces the readers that the one
        // before it installed.
        ok = ok && Telk_reader_set_buf(x, "a\nb", 3) == TELKE_OK;
        ok = ok && Telk_reader_set_null(x) == TELKE_OK;
        telk_easy_cleanup(e);
        return ok;
    });
    EXPECT_GT(used, 4u);
}

TEST(ClientReaderAlloc, FailedSetKeepsThePreviousReaders)
{
    TELK* e = telk_easy_init();
    ASSERT_NE(e, nullptr);
    Transfer* x = Telk_transfer_of(e);
    ASSERT_EQ(Telk_reader_set_buf(x, "abc", 3), TELKE_OK);
    // Kept to compare addresses later: the old stack must survive itself, not be replaced by an
    // equal one.
    ClientReader* before = x->reader_stack;
    ASSERT_EQ(telk_easy_setopt(e, TELKOPT_CRLF, 1L), TELKE_OK);
    // This reader is never installed, so it stays with the test, which frees it at the end.
    Result<ClientReader*> r = Telk_reader_create(x, &kNullReader, READER_PHASE_CLIENT);
    ASSERT_TRUE(r.is_ok());
    ClientReader* in = nullptr;
    {
        Result<ClientReader*> made = Telk_reader_create(x, &kInReader, READER_PHASE_CLIENT);
        ASSERT_TRUE(made.is_ok());
        in = made.value();
    }
    // "cr-in" of unknown length wants line conversion, whose allocation fails here.
    telk_test::fail_allocation(0);
    EXPECT_EQ(Telk_reader_set(x, in), TELKE_OUT_OF_MEMORY);
    // Switched off at once, so that later checks and the cleanup can allocate normally.
    telk_test::fail_allocation(-1);
    EXPECT_EQ(x->reader_stack, before);
    Telk_reader_free(x, r.value());
    telk_easy_cleanup(e);
}

} // namespace
} // namespace telk
