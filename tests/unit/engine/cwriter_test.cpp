// The client writer stack against recording write and header callbacks set through telk_easy_setopt.
#include "conn/connection.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "engine/cwriter.h"
#include "engine/multi.h"
#include "engine/protocol.h"
#include "support/alloc_hooks.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <utility>
#include <vector>

namespace telk {
namespace {

// One callback delivery: 'B' for the write callback, 'H' for the header callback.
using Event = std::pair<char, std::string>;

// Plays the application behind both callbacks. Accepted deliveries land in one list, so a test
// sees the order of header and body data relative to each other, while the switches decide whether
// a call is accepted, paused or answered with a wrong count.
struct Recorder {
    std::vector<Event> events; // deliveries the callbacks accepted
    int calls = 0;             // callback calls, accepted or not
    // Calls are numbered from 0, so the default of -1 matches none of them.
    int pause_at = -1;         // the call number answered with a pause (once)
    // Pauses the first call, accepts the second, pauses the third and so on, because paused_last
    // starts out false.
    bool pause_every_other = false;
    bool paused_last = false;
    // Zero means no override, so a callback that returns 0 for a non-empty write cannot be
    // simulated with this field.
    size_t answer_override = 0; // non-zero: the value every call returns
    bool check_in_callback = false;
    bool saw_outside_callback = false;
    // Needed only with check_in_callback, which reads the multi handle through it.
    Transfer* t = nullptr;
    size_t largest_body_piece = 0;

    // Every call is counted, but a call that is overridden or paused returns before anything is
    // recorded. Paused bytes therefore show up in events only if the writers offer them again
    // later, and bytes offered twice after being accepted show up twice.
    size_t take(char kind, char const* buf, size_t n)
    {
        int call = calls++;
        if (check_in_callback && !Telk_multi_in_callback(t->multi))
            saw_outside_callback = true;
        if (answer_override)
            return answer_override;
        // Right after a pause the alternating mode accepts one call, so each unpause makes
        // progress and a loop of unpauses comes to an end.
        bool pause = call == pause_at || (pause_every_other && !paused_last);
        paused_last = pause;
        if (pause)
            return TELK_WRITEFUNC_PAUSE;
        // Headers are left out, since the size limit checked with this value is about body pieces.
        if (kind == 'B' && n > largest_body_piece)
            largest_body_piece = n;
        events.emplace_back(kind, std::string(buf, n));
        return n;
    }
};

size_t on_body(char* buf, size_t size, size_t n, void* user)
{
    return static_cast<Recorder*>(user)->take('B', buf, size * n);
}

size_t on_header(char* buf, size_t size, size_t n, void* user)
{
    return static_cast<Recorder*>(user)->take('H', buf, size * n);
}

// Consecutive body deliveries merged: pauses may cut the body at other places, never reorder it.
std::vector<Event> merged(std::vector<Event> const& in)
{
    // A header between two body pieces keeps them apart, so the order across kinds still counts: B
    // "ab", B "c", H "x", B "d" becomes B "abc", H "x", B "d".
    std::vector<Event> out;
    for (Event const& e : in) {
        if (e.first == 'B' && !out.empty() && out.back().first == 'B')
            out.back().second += e.second;
        else
            out.push_back(e);
    }
    return out;
}

// A pass-through content decoder that records the pieces it sees.
struct DecoderLog {
    std::vector<std::pair<unsigned, size_t>> writes; // type, length
};
// A global because the write function of a writer type gets no user pointer. While it is null the
// decoder passes data on without recording.
DecoderLog* g_decoder_log = nullptr;

TELKcode decoder_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    // Only body writes are logged; headers travel through the same writer and are passed on
    // unseen.
    if (g_decoder_log && (type & WRITE_BODY))
        g_decoder_log->writes.emplace_back(type, len);
    return Telk_writer_pass_on(t, w, type, buf, len);
}

// Differs from a default writer only in its write function. It keeps no state of its own, so the
// context is a plain ClientWriter.
constinit WriterType const kTestDecoder = {
    .name = "test-decoder",
    .alias = nullptr,
    .init = Telk_writer_def_init,
    .write = decoder_write,
    .close = Telk_writer_def_close,
    .context_size = sizeof(ClientWriter),
};

// Uses the default functions throughout: the tests look only at where it ends up in the stack.
constinit WriterType const kTestTransferDecoder = {
    .name = "test-chunked",
    .alias = nullptr,
    .init = Telk_writer_def_init,
    .write = Telk_writer_def_write,
    .close = Telk_writer_def_close,
    .context_size = sizeof(ClientWriter),
};

// Gives each test a fresh easy handle whose write and header callbacks both feed one Recorder. The
// error buffer is set as well, because many tests check the exact message along with the result
// code.
class ClientWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        easy = telk_easy_init();
        ASSERT_NE(easy, nullptr);
        // The transfer belongs to the easy handle and goes away with it, so t must not be used
        // after the cleanup.
        t = Telk_transfer_of(easy);
        rec.t = t;
        errbuf[0] = '\0';
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, on_body), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEDATA, &rec), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_HEADERFUNCTION, on_header), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_HEADERDATA, &rec), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
    }
    void TearDown() override
    {
        // A test may have pointed conn at a Connection on its own stack, which is gone by now.
        // Detaching it keeps the cleanup from following a dangling pointer.
        t->conn = nullptr;
        telk_easy_cleanup(easy);
    }

    // Creates a writer and hands it to the stack. The assertions end only this helper; the calling
    // test runs on after a failure.
    void add_writer(WriterType const* type, WriterPhase phase)
    {
        Result<ClientWriter*> w = Telk_writer_create(t, type, phase);
        ASSERT_TRUE(w.is_ok());
        ASSERT_EQ(Telk_writer_add(t, w.value()), TELKE_OK);
    }

    // Lists the names from the writer that sees data first down to the one that calls the
    // application.
    std::vector<std::string> stack_names()
    {
        std::vector<std::string> names;
        for (ClientWriter* w = t->writer_stack; w; w = w->next)
            names.emplace_back(w->type->name);
        return names;
    }

    TELK* easy = nullptr;
    Transfer* t = nullptr;
    Recorder rec;
    char errbuf[TELK_ERROR_SIZE];
};

TEST_F(ClientWriterTest, DefaultStackAndInsertionByPhase)
{
    // Nothing has set up the stack yet: the first write builds it.
    ASSERT_EQ(Telk_client_write(t, WRITE_BODY, "x", 1), TELKE_OK);
    EXPECT_EQ(stack_names(), (std::vector<std::string>{"raw", "protocol", "cw-pause", "cw-out"}));
    add_writer(&kTestDecoder, WRITER_PHASE_CONTENT_DECODE);
    add_writer(&kTestTransferDecoder, WRITER_PHASE_TRANSFER_DECODE);
    // Among equal phases the newest comes first.
    add_writer(&kTestTransferDecoder, WRITER_PHASE_PROTOCOL);
    EXPECT_EQ(stack_names(), (std::vector<std::string>{"raw", "test-chunked", "test-chunked", "protocol",
                                                       "cw-pause", "test-decoder", "cw-out"}));
    // Both added transfer decoders carry the same name, so the phase tells them apart. The third
    // writer has to be the one added for the protocol phase, placed ahead of "protocol".
    EXPECT_EQ(t->writer_stack->next->next->phase, WRITER_PHASE_PROTOCOL);
    // The three are the added decoder, "protocol" and "cw-pause".
    EXPECT_EQ(Telk_writers_in_phase(t, WRITER_PHASE_PROTOCOL), 3u);
    EXPECT_TRUE(Telk_has_content_decoder(t));
    EXPECT_EQ(Telk_writer_find_by_name(t, "cw-pause"), Telk_writer_find_by_type(t, &kPauseWriter));
    EXPECT_EQ(Telk_writer_find_by_name(t, "gzip"), nullptr);

    // "cw-out" ends the stack, so passing data on from it finds no next writer. That has to be an
    // error, or the bytes would vanish without notice.
    ClientWriter* last = Telk_writer_find_by_type(t, &kOutWriter);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->next, nullptr);
    EXPECT_EQ(Telk_writer_pass_on(t, last, WRITE_BODY, "x", 1), TELKE_WRITE_ERROR);

    // A reset drops added writers together with the default ones.
    Telk_client_reset(t);
    EXPECT_EQ(t->writer_stack, nullptr);
    EXPECT_FALSE(Telk_has_content_decoder(t));
}

TEST_F(ClientWriterTest, AddingToAnEmptyStackBuildsTheDefaultFirst)
{
    // No write comes before this. If adding did not build the default stack first, the decoder
    // would stand alone without a writer that delivers to the callbacks.
    add_writer(&kTestDecoder, WRITER_PHASE_CONTENT_DECODE);
    EXPECT_EQ(stack_names(),
              (std::vector<std::string>{"raw", "protocol", "cw-pause", "test-decoder", "cw-out"}));
}

// One call of Telk_client_write: the type is a set of WRITE_ flags, and empty data is allowed, as
// for an end mark without bytes.
struct Write {
    unsigned type;
    std::string data;
};

// What the callbacks receive for a sequence when nothing pauses.
std::vector<Event> expected_events(std::vector<Write> const& seq, bool include_header)
{
    // Models the delivery rules for the comparison. A header goes to the write callback first if
    // headers are included in the body, and then to the header callback; informational lines reach
    // only the header callback, whatever that option says.
    std::vector<Event> out;
    for (Write const& w : seq) {
        // An empty write causes no callback, even if it carries the end mark.
        if (w.data.empty())
            continue;
        if ((w.type & WRITE_BODY) || ((w.type & WRITE_HEADER) && include_header))
            out.emplace_back('B', w.data);
        if (w.type & (WRITE_HEADER | WRITE_INFO))
            out.emplace_back('H', w.data);
    }
    return merged(out);
}

// Letters step by 7 and each row of 26 is shifted by one: index 0 is 'a', 1 is 'h' and 26 is 'b'.
// The text repeats only after 676 characters, so a block of 4096 or 16384 bytes that is lost,
// doubled or swapped changes the result.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// When the test unpauses after a pause.
enum class Unpause { AtOnce, AfterNextWrite, AtTheEnd };

// Runs each sequence with headers in the body or not, with and without a decoder, with three
// moments to unpause and sixteen pause settings: 3 * 2 * 2 * 3 * 16 = 576 runs. Whatever the
// pauses, the merged deliveries must equal those of a run without any.
TEST_F(ClientWriterTest, PausesAtEveryPositionKeepEveryByteInOrder)
{
    // The sequences cover an HTTP response with the end mark on its last bytes, body data
    // interleaved with trailers and closed by an empty end mark, and a large final write that
    // carries the mark itself. The long bodies exceed what one piece may hold.
    std::vector<Write> const sequences[] = {
        {
            {WRITE_HEADER | WRITE_STATUS, "HTTP/1.1 200 OK\r\n"},
            {WRITE_HEADER, "A: 1\r\n"},
            {WRITE_HEADER, "Bee: two\r\n"},
            {WRITE_HEADER, "\r\n"},
            {WRITE_BODY, "hello "},
            {WRITE_BODY, pattern(20000)},
            {WRITE_BODY | WRITE_EOS, "end"},
        },
        {
            {WRITE_INFO, "220 greeting\r\n"},
            {WRITE_BODY, "abc"},
            {WRITE_HEADER | WRITE_TRAILER, "T: x\r\n"},
            {WRITE_BODY, pattern(9000)},
            {WRITE_HEADER | WRITE_TRAILER, "U: y\r\n"},
            {WRITE_BODY | WRITE_EOS, ""},
        },
        {
            {WRITE_BODY, "x"},
            {WRITE_BODY | WRITE_EOS, pattern(10000)},
        },
    };
    for (size_t s = 0; s < std::size(sequences); ++s) {
        for (bool include_header : {false, true}) {
            for (bool decoder : {false, true}) {
                for (Unpause when : {Unpause::AtOnce, Unpause::AfterNextWrite, Unpause::AtTheEnd}) {
                    // pause_at -2 pauses on every other call; -1 never.
                    for (int pause_at = -2; pause_at < 14; ++pause_at) {
                        SCOPED_TRACE(testing::Message()
                                     << "sequence " << s << " header " << include_header << " decoder "
                                     << decoder << " unpause " << static_cast<int>(when) << " pause at "
                                     << pause_at);
                        // A fresh handle for each combination, so that no pause state, held data
                        // or option leaks into the next one.
                        TELK* e = telk_easy_init();
                        ASSERT_NE(e, nullptr);
                        Transfer* x = Telk_transfer_of(e);
                        Recorder r;
                        r.t = x;
                        // The value -2 matches no call number either; it only switches on the
                        // alternating mode below.
                        r.pause_at = pause_at;
                        r.pause_every_other = pause_at == -2;
                        ASSERT_EQ(telk_easy_setopt(e, TELKOPT_WRITEFUNCTION, on_body), TELKE_OK);
                        ASSERT_EQ(telk_easy_setopt(e, TELKOPT_WRITEDATA, &r), TELKE_OK);
                        ASSERT_EQ(telk_easy_setopt(e, TELKOPT_HEADERFUNCTION, on_header), TELKE_OK);
                        ASSERT_EQ(telk_easy_setopt(e, TELKOPT_HEADERDATA, &r), TELKE_OK);
                        ASSERT_EQ(telk_easy_setopt(e, TELKOPT_HEADER, include_header ? 1L : 0L), TELKE_OK);
                        DecoderLog log;
                        g_decoder_log = &log;
                        if (decoder) {
                            // Added before the first write, so the decoder is in place for all the
                            // data, including the first piece.
                            Result<ClientWriter*> w =
                                Telk_writer_create(x, &kTestDecoder, WRITER_PHASE_CONTENT_DECODE);
                            ASSERT_TRUE(w.is_ok());
                            ASSERT_EQ(Telk_writer_add(x, w.value()), TELKE_OK);
                        }
                        // Set when a pause is to be lifted at the start of the next round, just
                        // ahead of that round's write.
                        bool pending_unpause = false;
                        for (Write const& w : sequences[s]) {
                            if (pending_unpause && Telk_writers_paused(x)) {
                                ASSERT_EQ(Telk_writers_unpause(x), TELKE_OK);
                                pending_unpause = false;
                            }
                            // A pause is not an error to the caller: the write still reports
                            // success and the writers keep what the callback did not take.
                            ASSERT_EQ(Telk_client_write(x, w.type, w.data.data(), w.data.size()), TELKE_OK);
                            if (Telk_writers_paused(x)) {
                                // The receive side has to learn of the pause too, through the flag
                                // in keepon.
                                EXPECT_TRUE(x->req.keepon & KEEP_RECV_PAUSE);
                                if (when == Unpause::AtOnce)
                                    ASSERT_EQ(Telk_writers_unpause(x), TELKE_OK);
                                else if (when == Unpause::AfterNextWrite)
                                    pending_unpause = true;
                            }
                        }
                        // One unpause may run into the next pause, as it does in the alternating
                        // mode, so this repeats until all held data is out. The bound turns a
                        // pause that never ends into a failed check instead of a hanging test.
                        for (int rounds = 0; Telk_writers_paused(x) && rounds < 1000; ++rounds)
                            ASSERT_EQ(Telk_writers_unpause(x), TELKE_OK);
                        // Called only once nothing is held any more, since finishing does not
                        // deliver data that is still paused.
                        ASSERT_EQ(Telk_writers_finish(x), TELKE_OK);
                        EXPECT_FALSE(Telk_writers_paused(x));
                        EXPECT_EQ(merged(r.events), expected_events(sequences[s], include_header));
                        // The sequences write up to 20000 bytes at once, so the pieces must have
                        // been cut on the way to the callback.
                        EXPECT_LE(r.largest_body_piece, 16384u);
                        if (decoder) {
                            // Small pieces through the decoder, and the end mark on the last one only.
                            // (Empty writes without the mark let a decoder resume input it held back
                            // while paused; they carry nothing.)
                            size_t eos_count = 0;
                            // Remembers the last entry that carries bytes or the end mark; an
                            // empty write without the mark must not hide it.
                            std::pair<unsigned, size_t> last_piece{0, 0};
                            for (auto const& [type, len] : log.writes) {
                                EXPECT_LE(len, 4096u);
                                eos_count += (type & WRITE_EOS) ? 1 : 0;
                                if (len || (type & WRITE_EOS))
                                    last_piece = {type, len};
                            }
                            ASSERT_FALSE(log.writes.empty());
                            // A write cut into several pieces must not repeat its end mark on each
                            // of them, or a decoder would finish too early.
                            EXPECT_EQ(eos_count, 1u);
                            EXPECT_TRUE(last_piece.first & WRITE_EOS);
                        }
                        // The log is local to this run, so the global pointer must not outlive it.
                        g_decoder_log = nullptr;
                        telk_easy_cleanup(e);
                    }
                }
            }
        }
    }
}

TEST_F(ClientWriterTest, PausedDataWaitsForUnpauseAndFinishKeepsIt)
{
    // Only the very first call pauses. Anything offered after that would be accepted and recorded,
    // so an empty event list proves that later writes are held back rather than offered.
    rec.pause_at = 0;
    ASSERT_EQ(Telk_client_write(t, WRITE_BODY, "first", 5), TELKE_OK);
    EXPECT_TRUE(Telk_writers_paused(t));
    EXPECT_TRUE(t->req.keepon & KEEP_RECV_PAUSE);
    // A trailer between two body writes shows whether headers held during a pause keep their
    // place: it must neither overtake "first" nor fall behind "second".
    ASSERT_EQ(Telk_client_write(t, WRITE_HEADER | WRITE_TRAILER, "T: 1\r\n", 6), TELKE_OK);
    ASSERT_EQ(Telk_client_write(t, WRITE_BODY, "second", 6), TELKE_OK);
    EXPECT_TRUE(rec.events.empty());
    // Finishing while still paused delivers nothing and keeps the data.
    ASSERT_EQ(Telk_writers_finish(t), TELKE_OK);
    EXPECT_TRUE(rec.events.empty());
    ASSERT_EQ(Telk_writers_unpause(t), TELKE_OK);
    EXPECT_EQ(rec.events, (std::vector<Event>{{'B', "first"}, {'H', "T: 1\r\n"}, {'B', "second"}}));
}

// A header callback that resumes the transfer from inside itself while held data is being delivered,
// as telk_easy_pause(TELKPAUSE_CONT) called from a callback does.
struct ReentrantUnpause {
    Recorder* rec;
    Transfer* t;
    // Compared with the call count before the call is taken, so it uses the same numbering from 0
    // as pause_at.
    int unpause_on_call;
    // The callback can only return a byte count, so the result of the nested unpause is kept here
    // for the test to check.
    TELKcode nested_rc = TELKE_OK;
};

size_t on_header_reentrant(char* buf, size_t size, size_t n, void* user)
{
    ReentrantUnpause* r = static_cast<ReentrantUnpause*>(user);
    // Has to be read before take(), which advances the count.
    bool nest = r->rec->calls == r->unpause_on_call;
    size_t taken = r->rec->take('H', buf, size * n);
    // Runs after the header is recorded but before the callback returns, so the outer flush does
    // not yet know that this header was accepted.
    if (nest)
        r->nested_rc = Telk_writers_unpause(r->t);
    return taken;
}

TEST_F(ClientWriterTest, UnpauseFromInsideACallbackWhileFlushing)
{
    // Call 0 is the paused "A: 1", call 1 offers it again during the unpause, and call 2 is "B:
    // 2", which unpauses from inside. At that moment "C: 3" and the body are still held.
    ReentrantUnpause r{&rec, t, 2};
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_HEADERFUNCTION, on_header_reentrant), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_HEADERDATA, &r), TELKE_OK);
    rec.pause_at = 0;
    ASSERT_EQ(Telk_client_write(t, WRITE_HEADER, "A: 1\r\n", 6), TELKE_OK);
    ASSERT_EQ(Telk_client_write(t, WRITE_HEADER, "B: 2\r\n", 6), TELKE_OK);
    ASSERT_EQ(Telk_client_write(t, WRITE_HEADER, "C: 3\r\n", 6), TELKE_OK);
    ASSERT_EQ(Telk_client_write(t, WRITE_BODY, "body", 4), TELKE_OK);
    ASSERT_EQ(Telk_writers_unpause(t), TELKE_OK);
    EXPECT_EQ(r.nested_rc, TELKE_OK);
    // The nested call must neither deliver "B: 2" a second time nor let later data overtake it.
    EXPECT_EQ(rec.events,
              (std::vector<Event>{{'H', "A: 1\r\n"}, {'H', "B: 2\r\n"}, {'H', "C: 3\r\n"}, {'B', "body"}}));
}

TEST_F(ClientWriterTest, HeaderDataWithoutHeaderFunctionGoesToTheWriteFunction)
{
    Recorder headers;
    // The option takes a variable argument, so the null needs the callback's pointer type; a bare
    // null constant might be passed with another size.
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_HEADERFUNCTION, static_cast<telk_write_callback>(nullptr)),
              TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_HEADERDATA, &headers), TELKE_OK);
    ASSERT_EQ(Telk_client_write(t, WRITE_HEADER, "A: 1\r\n", 6), TELKE_OK);
    ASSERT_EQ(Telk_client_write(t, WRITE_BODY, "x", 1), TELKE_OK);
    // on_body is the write function: the header arrives there with the header data pointer.
    EXPECT_EQ(headers.events, (std::vector<Event>{{'B', "A: 1\r\n"}}));
    EXPECT_EQ(rec.events, (std::vector<Event>{{'B', "x"}}));

    // With neither a header function nor header data set, headers reach no callback at all, so
    // both counts below stay at 1.
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_HEADERDATA, static_cast<void*>(nullptr)), TELKE_OK);
    ASSERT_EQ(Telk_client_write(t, WRITE_HEADER, "B: 2\r\n", 6), TELKE_OK);
    EXPECT_EQ(headers.events.size(), 1u);
    EXPECT_EQ(rec.events.size(), 1u);
}

TEST_F(ClientWriterTest, CallbacksRunInsideTheMultiCallbackMark)
{
    TELKM* multi = telk_multi_init();
    ASSERT_NE(multi, nullptr);
    // Joining the multi handle gives the transfer the multi pointer that the recorder queries
    // during each call.
    ASSERT_EQ(telk_multi_add_handle(multi, easy), TELKM_OK);
    rec.check_in_callback = true;
    ASSERT_EQ(Telk_client_write(t, WRITE_HEADER, "A: 1\r\n", 6), TELKE_OK);
    ASSERT_EQ(Telk_client_write(t, WRITE_BODY, "x", 1), TELKE_OK);
    // Proves that both callbacks ran; without any call the next check would pass without having
    // tested anything.
    EXPECT_EQ(rec.calls, 2);
    EXPECT_FALSE(rec.saw_outside_callback);
    // The mark must be lifted again once the callbacks have returned.
    EXPECT_FALSE(Telk_multi_in_callback(t->multi));
    // The easy handle leaves the multi handle before that is destroyed, since TearDown still has
    // to clean up the easy handle on its own.
    ASSERT_EQ(telk_multi_remove_handle(multi, easy), TELKM_OK);
    ASSERT_EQ(telk_multi_cleanup(multi), TELKM_OK);
}

// A count that differs from the length offered fails the write, and so does the explicit error
// value, which has its own message. The largest size_t is printed as -1 because the message shows
// the count as a signed number.
TEST_F(ClientWriterTest, CallbackResultsThatFail)
{
    struct Case {
        size_t answer;
        unsigned type;
        char const* message;
    } const cases[] = {
        {3, WRITE_BODY, "Failure writing output to destination, passed 5 returned 3"},
        {TELK_WRITEFUNC_ERROR, WRITE_BODY, "client returned ERROR on write of 5 bytes"},
        {3, WRITE_HEADER, "Failure writing output to destination, passed 5 returned 3"},
        {static_cast<size_t>(-1), WRITE_BODY, "Failure writing output to destination, passed 5 returned -1"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.message);
        // Drops the failure remembered from the previous case; otherwise the write below would
        // fail without calling the application.
        Telk_client_reset(t);
        errbuf[0] = '\0';
        // Cleared along with the buffer, so that each case starts as if no error had been reported
        // yet.
        t->state.errorbuf = false;
        rec.calls = 0;
        rec.answer_override = c.answer;
        EXPECT_EQ(Telk_client_write(t, c.type, "abcde", 5), TELKE_WRITE_ERROR);
        EXPECT_STREQ(errbuf, c.message);
        // The application is not called again for this request.
        EXPECT_EQ(Telk_client_write(t, WRITE_BODY, "more", 4), TELKE_WRITE_ERROR);
        // Unpausing reports the remembered failure as well, although nothing was paused.
        EXPECT_EQ(Telk_writers_unpause(t), TELKE_WRITE_ERROR);
        // Stays at 1: neither the second write nor the unpause reached the callback.
        EXPECT_EQ(rec.calls, 1);
    }
}

TEST_F(ClientWriterTest, PauseIsRefusedWithoutNetwork)
{
    // Only the handler matters here, so the rest stays zero. The object lives on the stack of the
    // test, and TearDown detaches it before the handle is cleaned up.
    Connection conn{};
    conn.handler = Telk_lookup_scheme_string("file");
    ASSERT_NE(conn.handler, nullptr);
    t->conn = &conn;
    rec.pause_at = 0;
    // For a file transfer the pause request is turned into a write error, and no trace of a pause
    // may remain, neither in the writers nor in keepon.
    EXPECT_EQ(Telk_client_write(t, WRITE_BODY, "abc", 3), TELKE_WRITE_ERROR);
    EXPECT_STREQ(errbuf, "Write callback asked for PAUSE when not supported");
    EXPECT_FALSE(Telk_writers_paused(t));
    EXPECT_FALSE(t->req.keepon & KEEP_RECV_PAUSE);

    // A network scheme may pause.
    Telk_client_reset(t);
    // Swapping the handler on the same connection shows that the scheme alone decides. The reset
    // before it clears the earlier failure, and the call count returns to 0 so that pause_at
    // matches again.
    conn.handler = Telk_lookup_scheme_string("http");
    rec.calls = 0;
    EXPECT_EQ(Telk_client_write(t, WRITE_BODY, "abc", 3), TELKE_OK);
    EXPECT_TRUE(Telk_writers_paused(t));
}

TEST_F(ClientWriterTest, PauseBuffersAreLimited)
{
    // The first piece offered pauses: everything else of the write is held in "cw-out".
    rec.pause_at = 0;
    // Exactly the limit: the whole write has to fit into the buffer, because the callback takes
    // none of it.
    std::string big(CW_OUT_BUF_LIMIT, 'b');
    ASSERT_EQ(Telk_client_write(t, WRITE_BODY, big.data(), big.size()), TELKE_OK);
    ASSERT_TRUE(Telk_writers_paused(t));
    // Only call 0 pauses, so a single unpause delivers everything.
    ASSERT_EQ(Telk_writers_unpause(t), TELKE_OK);
    size_t delivered = 0;
    for (Event const& e : rec.events)
        delivered += e.second.size();
    EXPECT_EQ(delivered, big.size());

    Telk_client_reset(t);
    // Starting again from 0 makes the first call pause once more, so that the write is buffered
    // and not simply delivered.
    rec.calls = 0;
    // One byte over the limit. The write fails as a whole, and the unpause afterwards reports a
    // write error rather than success with part of the data.
    big.push_back('b');
    EXPECT_EQ(Telk_client_write(t, WRITE_BODY, big.data(), big.size()), TELKE_TOO_LARGE);
    EXPECT_STREQ(errbuf, "pause buffer not large enough -> TELKE_TOO_LARGE");
    EXPECT_EQ(Telk_writers_unpause(t), TELKE_WRITE_ERROR);
}

int on_debug(TELK*, telk_infotype type, char* data, size_t size, void* user)
{
    // Collects received body bytes only; informational text and headers arrive with other types
    // and are skipped.
    if (type == TELKINFO_DATA_IN)
        *static_cast<std::string*>(user) += std::string(data, size);
    return 0;
}

TEST_F(ClientWriterTest, RawShowsBodyBytesToTheDebugCallback)
{
    std::string seen;
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_DEBUGFUNCTION, on_debug), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_DEBUGDATA, &seen), TELKE_OK);
    // Verbose is still off, so the debug callback must not see this write although it is already
    // set.
    ASSERT_EQ(Telk_client_write(t, WRITE_BODY, "quiet", 5), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_VERBOSE, 1L), TELKE_OK);
    ASSERT_EQ(Telk_client_write(t, WRITE_HEADER, "A: 1\r\n", 6), TELKE_OK);
    ASSERT_EQ(Telk_client_write(t, WRITE_BODY, "shown", 5), TELKE_OK);
    // From here on the body is thrown away, and discarded bytes are not traced either.
    t->req.discard_body = true;
    ASSERT_EQ(Telk_client_write(t, WRITE_BODY, "dropped", 7), TELKE_OK);
    EXPECT_EQ(seen, "shown");
}

// One request's limits, the writes made under them and the state expected afterwards. The results
// show how the two limits differ: data beyond max_download is cut off and the write succeeds,
// while data beyond max_filesize makes it fail.
struct LimitCase {
    char const* name;
    // The body length expected, or -1 if it is not known. An end mark that arrives too early is an
    // error only with a known length: 5 of 10 bytes leaves "5 bytes missing".
    int64_t max_download;
    // Zero means no limit.
    int64_t max_filesize;
    bool no_body;
    bool discard_body;
    // Matters for a body nobody asked for: after some header bytes it is ignored, but with none at
    // all the reply counts as weird.
    int64_t header_size;
    std::vector<Write> writes;
    TELKcode last_rc; // the result of the last write; all before it succeed
    std::string delivered;
    // Counts body bytes within the limits, including those discarded: 8 bytes against a
    // max_download of 4 count as 4 even though none is delivered.
    int64_t bytecount;
    bool download_done;
    char const* message;
};

TEST_F(ClientWriterTest, DownloadLimits)
{
    // In "excess is cut" the first write uses 8 of 10 bytes, so only "9a" of the second gets
    // through and the download is done. In "file size limit over writes" 6 bytes leave room for 4,
    // so "7890" is delivered before the write fails.
    LimitCase const cases[] = {
        {"short body at its end",
         10,
         0,
         false,
         false,
         0,
         {{WRITE_BODY, "12345"}, {WRITE_BODY | WRITE_EOS, ""}},
         TELKE_PARTIAL_FILE,
         "12345",
         5,
         false,
         "end of response with 5 bytes missing"},
        {"end with the last bytes",
         10,
         0,
         false,
         false,
         0,
         {{WRITE_BODY, "12345"}, {WRITE_BODY | WRITE_EOS, "67890"}},
         TELKE_OK,
         "1234567890",
         10,
         true,
         ""},
        {"excess is cut",
         10,
         0,
         false,
         false,
         0,
         {{WRITE_BODY, "12345678"}, {WRITE_BODY, "9abcdef"}},
         TELKE_OK,
         "123456789a",
         10,
         true,
         ""},
        {"excess discarded", 4, 0, false, true, 0, {{WRITE_BODY, "12345678"}}, TELKE_OK, "", 4, true, ""},
        {"file size limit",
         -1,
         10,
         false,
         false,
         0,
         {{WRITE_BODY, "12345678901"}},
         TELKE_FILESIZE_EXCEEDED,
         "1234567890",
         10,
         false,
         "Exceeded the maximum allowed file size (10) with 10 bytes"},
        {"file size limit over writes",
         -1,
         10,
         false,
         false,
         0,
         {{WRITE_BODY, "123456"}, {WRITE_BODY, "789012"}},
         TELKE_FILESIZE_EXCEEDED,
         "1234567890",
         10,
         false,
         "Exceeded the maximum allowed file size (10) with 10 bytes"},
        {"file size exactly",
         -1,
         10,
         false,
         false,
         0,
         {{WRITE_BODY | WRITE_EOS, "1234567890"}},
         TELKE_OK,
         "1234567890",
         10,
         false,
         ""},
        {"discarded body is only counted",
         -1,
         3,
         false,
         true,
         0,
         {{WRITE_BODY, "12345"}},
         TELKE_OK,
         "",
         5,
         false,
         ""},
        {"unwanted body after headers",
         -1,
         0,
         true,
         false,
         17,
         {{WRITE_BODY, "xyz"}},
         TELKE_OK,
         "",
         0,
         true,
         ""},
        {"unwanted body without headers",
         -1,
         0,
         true,
         false,
         0,
         {{WRITE_BODY, "xyz"}},
         TELKE_WEIRD_SERVER_REPLY,
         "",
         0,
         true,
         ""},
        {"no body and an empty end",
         0,
         0,
         true,
         false,
         0,
         {{WRITE_BODY | WRITE_EOS, ""}},
         TELKE_OK,
         "",
         0,
         true,
         ""},
    };
    for (LimitCase const& c : cases) {
        SCOPED_TRACE(c.name);
        Telk_client_reset(t);
        rec.events.clear();
        errbuf[0] = '\0';
        t->state.errorbuf = false;
        // Set after the reset, which starts the byte count again from 0, so that no limit or flag
        // of the previous case is left over.
        t->req.max_download = c.max_download;
        t->req.no_body = c.no_body;
        t->req.discard_body = c.discard_body;
        t->req.download_done = false;
        t->info.header_size = c.header_size;
        // An option stays on the handle between cases, so it is written each time, also when it
        // goes back to 0.
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_MAXFILESIZE_LARGE, static_cast<telk_off_t>(c.max_filesize)),
                  TELKE_OK);
        for (size_t i = 0; i < c.writes.size(); ++i) {
            Write const& w = c.writes[i];
            TELKcode rc = Telk_client_write(t, w.type, w.data.data(), w.data.size());
            // Only the last write may have another result than success; an earlier failure would
            // mean that a limit took effect too soon.
            EXPECT_EQ(rc, i + 1 == c.writes.size() ? c.last_rc : TELKE_OK);
        }
        std::string body;
        for (Event const& e : rec.events)
            body += e.second;
        EXPECT_EQ(body, c.delivered);
        EXPECT_EQ(t->req.bytecount, c.bytecount);
        EXPECT_EQ(t->req.download_done, c.download_done);
        EXPECT_STREQ(errbuf, c.message);
    }
}

TEST_F(ClientWriterTest, ConnectHeadersCanBeSuppressed)
{
    // By default the proxy's reply to CONNECT is handed on like any other header.
    ASSERT_EQ(
        Telk_client_write(t, WRITE_HEADER | WRITE_CONNECT, "HTTP/1.1 200 Connection established\r\n", 37),
        TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_SUPPRESS_CONNECT_HEADERS, 1L), TELKE_OK);
    // With the option on, this header is dropped, while the ordinary one after it still arrives:
    // only writes marked WRITE_CONNECT are affected.
    ASSERT_EQ(Telk_client_write(t, WRITE_HEADER | WRITE_CONNECT, "Via: proxy\r\n", 12), TELKE_OK);
    ASSERT_EQ(Telk_client_write(t, WRITE_HEADER, "A: 1\r\n", 6), TELKE_OK);
    EXPECT_EQ(rec.events,
              (std::vector<Event>{{'H', "HTTP/1.1 200 Connection established\r\n"}, {'H', "A: 1\r\n"}}));
}

TEST_F(ClientWriterTest, ResetClearsTheByteCount)
{
    // The count is what the download limits are measured against, so a value left over from one
    // request would shorten the next.
    ASSERT_EQ(Telk_client_write(t, WRITE_BODY, "abc", 3), TELKE_OK);
    EXPECT_EQ(t->req.bytecount, 3);
    Telk_client_reset(t);
    EXPECT_EQ(t->req.bytecount, 0);
    EXPECT_EQ(t->writer_stack, nullptr);
}

TEST(ClientWriterAlloc, PausedBufferingSweep)
{
    // Long enough to be cut into many pieces, so that buffers grow while every other call pauses.
    std::string body = pattern(40000);
    // The function under the sweep returns true only if every step succeeded. After the first
    // failure ok stays false and the remaining steps are skipped, but the handle is still cleaned
    // up, so a stack that was only partly built gets released too.
    uint64_t used = telk_test::sweep_allocation_failures([&] {
        TELK* e = telk_easy_init();
        if (!e)
            return false;
        Transfer* x = Telk_transfer_of(e);
        Recorder r;
        r.t = x;
        r.pause_every_other = true;
        bool ok = telk_easy_setopt(e, TELKOPT_WRITEFUNCTION, on_body) == TELKE_OK &&
                  telk_easy_setopt(e, TELKOPT_WRITEDATA, &r) == TELKE_OK &&
                  telk_easy_setopt(e, TELKOPT_HEADERFUNCTION, on_header) == TELKE_OK &&
                  telk_easy_setopt(e, TELKOPT_HEADERDATA, &r) == TELKE_OK;
        if (ok) {
            Result<ClientWriter*> w = Telk_writer_create(x, &kTestDecoder, WRITER_PHASE_CONTENT_DECODE);
            ok = w.is_ok();
            if (ok && Telk_writer_add(x, w.value()) != TELKE_OK) {
                // A writer that could not be added still belongs to the caller. Without this the
                // cleanup of the handle would not reach it and its memory would leak.
                Telk_writer_free(x, w.value());
                ok = false;
            }
        }
        ok = ok && Telk_client_write(x, WRITE_HEADER, "A: 1\r\n", 6) == TELKE_OK;
        ok = ok && Telk_client_write(x, WRITE_BODY, body.data(), body.size()) == TELKE_OK;
        ok = ok && Telk_client_write(x, WRITE_HEADER | WRITE_TRAILER, "T: 2\r\n", 6) == TELKE_OK;
        ok = ok && Telk_client_write(x, WRITE_BODY | WRITE_EOS, "z", 1) == TELKE_OK;
        // Each unpause can end in another pause, hence the loop. If the bound were ever reached,
        // the comparison below would fail on the missing data.
        for (int i = 0; ok && Telk_writers_paused(x) && i < 100; ++i)
            ok = Telk_writers_unpause(x) == TELKE_OK;
        // Compared only after a complete run, since a run cut short by a failed allocation may
        // rightly have delivered just a part.
        if (ok) {
            std::vector<Write> seq = {{WRITE_HEADER, "A: 1\r\n"},
                                      {WRITE_BODY, body},
                                      {WRITE_HEADER | WRITE_TRAILER, "T: 2\r\n"},
                                      {WRITE_BODY | WRITE_EOS, "z"}};
            EXPECT_EQ(merged(r.events), expected_events(seq, false));
        }
        telk_easy_cleanup(e);
        return ok;
    });
    EXPECT_GT(used, 8u); // the handle, the four default writers, the decoder and pause buffers
}

} // namespace
} // namespace telk
