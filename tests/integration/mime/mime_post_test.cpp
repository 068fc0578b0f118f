// MIME and form posts against a scripted server that parses each body with Python's email package
// (form_server.py): every field, file and encoder arrives intact, with known and unknown sizes, and a
// 307 redirect sends the whole body again.
#include "support/alloc_hooks.h"
#include "support/fixture_port.h"
#include "support/transfer_io.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <unistd.h>

namespace {

using telk_test::collect;

std::string hex(std::string const& s)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Hands out its text in pieces of 100 bytes; the size is unknown to the library.
struct Stream {
    std::string text;
    size_t at = 0;
};

size_t stream_read(char* buf, size_t size, size_t n, void* arg)
{
    Stream* s = static_cast<Stream*>(arg);
    size_t len = std::min({size * n, s->text.size() - s->at, size_t(100)});
    memcpy(buf, s->text.data() + s->at, len);
    s->at += len;
    return len;
}

int stream_seek(void* arg, telk_off_t offset, int origin)
{
    if (origin != SEEK_SET)
        return TELK_SEEKFUNC_CANTSEEK;
    static_cast<Stream*>(arg)->at = size_t(offset);
    return TELK_SEEKFUNC_OK;
}

class MimePost : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = telk_test::fixture_port("TELK_TEST_FORM_DIR", &dir_);
        if (!port_)
            GTEST_SKIP() << "form server not reachable (TELK_TEST_FORM_DIR)";
        h_ = telk_easy_init();
        ASSERT_NE(h_, nullptr);
        errbuf_[0] = '\0';
        telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h_, TELKOPT_WRITEDATA, &body_);
        telk_easy_setopt(h_, TELKOPT_ERRORBUFFER, errbuf_);
        file_ = dir_ + "/upload-" + std::to_string(getpid()) + ".png";
        FILE* f = fopen(file_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(file_bytes_.data(), 1, file_bytes_.size(), f);
        fclose(f);
    }
    void TearDown() override
    {
        if (h_)
            telk_easy_cleanup(h_);
        if (!file_.empty())
            unlink(file_.c_str());
    }
    TELKcode post(char const* path)
    {
        body_.clear();
        std::string u = "http://127.0.0.1:" + std::to_string(port_) + path;
        telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
        return telk_easy_perform(h_);
    }
    // A tree of every kind of part; with stream, one part of unknown size. Quoted-printable has no
    // known size either.
    telk_mime* tree(Stream* stream, bool with_qp = true)
    {
        telk_mime* m = telk_mime_init(h_);
        bool ok = m != nullptr;
        auto part = [&](char const* name) {
            telk_mimepart* p = ok ? telk_mime_addpart(m) : nullptr;
            ok = p && telk_mime_name(p, name) == TELKE_OK;
            return p;
        };
        auto check = [&](TELKcode rc) { ok = ok && rc == TELKE_OK; };
        telk_mimepart* p = part("text");
        check(telk_mime_data(p, "plain value", TELK_ZERO_TERMINATED));
        p = part("file");
        check(telk_mime_filedata(p, file_.c_str()));
        p = part("b64");
        check(telk_mime_data(p, binary_.data(), binary_.size()));
        check(telk_mime_encoder(p, "base64"));
        if (with_qp) {
            p = part("qp");
            check(telk_mime_data(p, qp_text_.data(), qp_text_.size()));
            check(telk_mime_encoder(p, "quoted-printable"));
        }
        if (stream) {
            p = part("stream");
            check(telk_mime_data_cb(p, -1, stream_read, stream_seek, nullptr, stream));
        }
        if (!ok) {
            telk_mime_free(m);
            return nullptr;
        }
        return m;
    }
    std::string expected(bool chunked, bool stream, bool with_qp = true) const
    {
        std::string base = file_.substr(file_.rfind('/') + 1);
        std::string out = std::string("framing=") + (chunked ? "chunked" : "length") + "\n";
        out += "text||||" + hex("plain value") + "\n";
        out += "file|" + base + "|image/png||" + hex(file_bytes_) + "\n";
        out += "b64|||base64|" + hex(binary_) + "\n";
        if (with_qp)
            out += "qp|||quoted-printable|" + hex(qp_text_) + "\n";
        if (stream)
            out += "stream||||" + hex(stream_text_) + "\n";
        return out;
    }

    std::string dir_;
    std::string file_;
    int port_ = 0;
    TELK* h_ = nullptr;
    std::string body_;
    char errbuf_[TELK_ERROR_SIZE];
    std::string const file_bytes_ = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, '\x07');
    std::string const binary_ = std::string("\0\x01\xfe\xff line\r\n", 12) + std::string(300, 'z');
    std::string const qp_text_ =
        "caf\xc3\xa9 = ok \r\nnext line with trailing blank \r\n" + std::string(120, 'w');
    std::string const stream_text_ = std::string(2500, 's') + "end";
};

TEST_F(MimePost, EveryPartArrivesWithAKnownSize)
{
    telk_mime* m = tree(nullptr, false);
    telk_easy_setopt(h_, TELKOPT_MIMEPOST, m);
    ASSERT_EQ(post("/parse"), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, expected(false, false, false));
    telk_mime_free(m);
}

TEST_F(MimePost, UnknownSizesGoChunked)
{
    Stream s{stream_text_};
    telk_mime* m = tree(&s);
    telk_easy_setopt(h_, TELKOPT_MIMEPOST, m);
    ASSERT_EQ(post("/parse"), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, expected(true, true));
    telk_mime_free(m);
}

TEST_F(MimePost, A307RedirectSendsTheWholeBodyAgain)
{
    Stream s{stream_text_};
    telk_mime* m = tree(&s);
    telk_easy_setopt(h_, TELKOPT_MIMEPOST, m);
    telk_easy_setopt(h_, TELKOPT_FOLLOWLOCATION, 1L);
    ASSERT_EQ(post("/r307"), TELKE_OK) << errbuf_;
    // The 307 body is not the application's; the second request carried the whole body.
    EXPECT_EQ(body_, expected(true, true));
    telk_mime_free(m);
}

TEST_F(MimePost, AFormListArrivesAsTheSameTree)
{
    telk_formpost* first = nullptr;
    telk_formpost* last = nullptr;
    ASSERT_EQ(telk_formadd(&first, &last, TELKFORM_COPYNAME, "text", TELKFORM_COPYCONTENTS, "plain value",
                           TELKFORM_END),
              TELK_FORMADD_OK);
    ASSERT_EQ(
        telk_formadd(&first, &last, TELKFORM_COPYNAME, "file", TELKFORM_FILE, file_.c_str(), TELKFORM_END),
        TELK_FORMADD_OK);
    telk_easy_setopt(h_, TELKOPT_HTTPPOST, first);
    ASSERT_EQ(post("/parse"), TELKE_OK) << errbuf_;
    std::string from_form = body_;
    telk_formfree(first);

    telk_mime* m = telk_mime_init(h_);
    telk_mimepart* p = telk_mime_addpart(m);
    telk_mime_name(p, "text");
    telk_mime_data(p, "plain value", TELK_ZERO_TERMINATED);
    p = telk_mime_addpart(m);
    telk_mime_name(p, "file");
    telk_mime_filedata(p, file_.c_str());
    telk_easy_setopt(h_, TELKOPT_MIMEPOST, m);
    ASSERT_EQ(post("/parse"), TELKE_OK) << errbuf_;
    EXPECT_EQ(from_form, body_);
    EXPECT_NE(body_.find("file|"), std::string::npos);
    telk_mime_free(m);
}

// Every allocation of a MIME post (the tree, the request, the encoder's reader) failing in turn:
// each run fails cleanly and leaks nothing, and the run without a failure delivers every part.
TEST_F(MimePost, EveryAllocationFailureFailsCleanly)
{
    std::string u = "http://127.0.0.1:" + std::to_string(port_) + "/parse";
    std::string want = expected(true, true);
    telk_test::sweep_allocation_failures([&] {
        TELK* h = telk_easy_init();
        if (!h)
            return false;
        TELK* keep = h_;
        h_ = h; // tree() names its container after h_
        Stream s{stream_text_};
        telk_mime* m = tree(&s);
        h_ = keep;
        std::string got;
        bool ok = m && telk_easy_setopt(h, TELKOPT_URL, u.c_str()) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_WRITEDATA, &got) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_MIMEPOST, m) == TELKE_OK && telk_easy_perform(h) == TELKE_OK;
        if (ok) {
            EXPECT_EQ(got, want);
        }
        telk_easy_cleanup(h);
        telk_mime_free(m);
        return ok;
    });
}

} // namespace
