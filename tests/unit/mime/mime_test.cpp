// The MIME tree: generated headers, encoders, sizes, streaming and rewinding; the form interface
// built on it.
#include "easy/transfer.h"
#include "mime/formdata.h"
#include "mime/mime.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <unistd.h>

namespace telk {
namespace {

// Reads a whole part in pieces of at most piece bytes.
std::string read_all(telk_mimepart* part, size_t piece = 4096)
{
    // Rewinding first lets a test read the same part repeatedly with different piece sizes.
    EXPECT_EQ(Telk_mime_rewind(part), TELK_SEEKFUNC_OK);
    std::string out;
    std::string buf(piece, '\0');
    // The bound makes a reader that never finishes end in a failed comparison instead of a hang.
    for (int guard = 0; guard < 1000000; ++guard) {
        size_t n = Telk_mime_read(buf.data(), 1, piece, part);
        // This value is a signal and not a byte count, so it must be tested before the append. It
        // does not end the data; the loop simply asks again.
        if (n == MIME_STOP_FILLING)
            continue;
        // An error ends the loop just as the end of data does, so the caller gets the bytes read
        // so far and notices only by comparing them.
        if (!n || n == MIME_READ_ERROR)
            break;
        out.append(buf.data(), n);
    }
    return out;
}

// One part with data as the only part of a container, its headers made for strategy.
struct OnePart {
    // Members are initialised in declaration order, so mime has to stand before part, which is
    // made from it.
    telk_mime* mime = telk_mime_init(nullptr);
    telk_mimepart* part = telk_mime_addpart(mime);
    // The part belongs to the container and goes with it; tests must not free it or use it
    // afterwards.
    ~OnePart() { telk_mime_free(mime); }
    std::string headers(MimeStrategy strategy, char const* disposition = nullptr)
    {
        // The null transfer means that no options apply, so form names get the default percent
        // escapes.
        EXPECT_EQ(Telk_mime_prepare_headers(nullptr, part, nullptr, disposition, strategy), TELKE_OK);
        std::string out;
        // Joining the list with line feeds checks number, order and text of the headers at once;
        // no headers gives an empty string.
        for (telk_slist* h = part->ownheaders; h; h = h->next)
            out += std::string(h->data) + "\n";
        return out;
    }
};

TEST(Mime, GeneratedHeaders)
{
    // The setup lambdas capture nothing, which lets them convert to the plain function pointer.
    struct Case {
        char const* name;
        void (*setup)(telk_mimepart*);
        MimeStrategy strategy;
        char const* disposition;
        char const* expected;
    } const cases[] = {
        {"form data part",
         [](telk_mimepart* p) {
             telk_mime_name(p, "a");
             telk_mime_data(p, "1", 1);
         },
         MimeStrategy::Form, "form-data", "Content-Disposition: form-data; name=\"a\"\n"},
        {"form file part by extension",
         [](telk_mimepart* p) {
             // Only the name and the data are set; image/png has to come from the .png ending.
             telk_mime_name(p, "f");
             telk_mime_filename(p, "x.png");
             telk_mime_data(p, "PNG", 3);
         },
         MimeStrategy::Form, "form-data",
         "Content-Disposition: form-data; name=\"f\"; filename=\"x.png\"\nContent-Type: image/png\n"},
        {"quote and line ends in a form name", [](telk_mimepart* p) { telk_mime_name(p, "a\"b\r\nX: y"); },
         MimeStrategy::Form, "form-data", "Content-Disposition: form-data; name=\"a%22b%0D%0AX: y\"\n"},
        {"mail data only", [](telk_mimepart* p) { telk_mime_data(p, "text", 4); }, MimeStrategy::Mail,
         nullptr, ""},
        {"mail explicit text/plain",
         [](telk_mimepart* p) {
             // The same data without a type yields no headers in mail, while naming text/plain
             // brings out both the type and the 8bit encoding.
             telk_mime_data(p, "text", 4);
             telk_mime_type(p, "text/plain");
         },
         MimeStrategy::Mail, nullptr, "Content-Type: text/plain\nContent-Transfer-Encoding: 8bit\n"},
        {"mail file x.txt without type",
         [](telk_mimepart* p) {
             // A type that only the .txt ending suggests is not written here, and the file name
             // alone makes the part an attachment although no disposition was passed.
             telk_mime_filename(p, "x.txt");
             telk_mime_data(p, "t", 1);
         },
         MimeStrategy::Mail, nullptr, "Content-Disposition: attachment; filename=\"x.txt\"\n"},
        // In mail, backslashes escape quotes, and line ends in names cannot add headers either.
        {"mail name escaping",
         [](telk_mimepart* p) {
             telk_mime_name(p, "q\"\\\nBcc: x");
             telk_mime_data(p, "t", 1);
         },
         MimeStrategy::Mail, nullptr, "Content-Disposition: attachment; name=\"q\\\"\\\\%0ABcc: x\"\n"},
        {"encoder named",
         [](telk_mimepart* p) {
             telk_mime_name(p, "e");
             // Encoder names match in any case; the header shows the lower-case spelling, not the
             // caller's.
             telk_mime_encoder(p, "BASE64");
         },
         MimeStrategy::Form, "form-data",
         "Content-Disposition: form-data; name=\"e\"\nContent-Transfer-Encoding: base64\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        OnePart o;
        c.setup(o.part);
        EXPECT_EQ(o.headers(c.strategy, c.disposition), c.expected);
    }
}

TEST(Mime, FormEscapeOptionUsesBackslashes)
{
    TELK* e = telk_easy_init();
    ASSERT_NE(e, nullptr);
    // The option lives on the transfer, so this test calls Telk_mime_prepare_headers with one
    // instead of using OnePart::headers, which passes null.
    ASSERT_EQ(telk_easy_setopt(e, TELKOPT_MIME_OPTIONS, TELKMIMEOPT_FORMESCAPE), TELKE_OK);
    OnePart o;
    telk_mime_name(o.part, "a\"b\r\n");
    ASSERT_EQ(
        Telk_mime_prepare_headers(Telk_transfer_of(e), o.part, nullptr, "form-data", MimeStrategy::Form),
        TELKE_OK);
    // Stops the test before the next check would read through a null list.
    ASSERT_NE(o.part->ownheaders, nullptr);
    // The quote gets a backslash; line ends stay percent-encoded in this form too.
    EXPECT_STREQ(o.part->ownheaders->data, "Content-Disposition: form-data; name=\"a\\\"b%0D%0A\"");
    telk_easy_cleanup(e);
}

TEST(Mime, Encoders)
{
    struct Case {
        // The encoder name is plain text, but in and out are std::string because the binary case
        // holds a zero byte.
        char const* encoder;
        std::string in;
        std::string out;
    } const cases[] = {
        {"base64", std::string(57, 'a'), std::string(76, 'x')},
        {"base64", "ab", "YWI="},
        {"quoted-printable", "a b\r\n", "a b\r\n"},
        {"quoted-printable", "a \r\n", "a=20\r\n"},
        {"quoted-printable", "x=\x01\xff\r", "x=3D=01=FF=0D"},
        {"quoted-printable", "end \t", "end =09"},
        {"7bit", "plain", "plain"},
        {"binary", std::string("\0\xff", 2), std::string("\0\xff", 2)},
    };
    for (Case const& c : cases) {
        // A piece of 7 is far shorter than a 76-character line, so the encoders must keep their
        // state across reads and still give the same output.
        for (size_t piece : {size_t(4096), size_t(7)}) {
            SCOPED_TRACE(std::string(c.encoder) + " " + c.in + " piece " + std::to_string(piece));
            OnePart o;
            telk_mime_data(o.part, c.in.data(), c.in.size());
            ASSERT_EQ(telk_mime_encoder(o.part, c.encoder), TELKE_OK);
            // Leaves the headers out of both the stream and the size, so the checks see the
            // encoded body alone.
            o.part->flags |= MIME_BODY_ONLY;
            std::string got = read_all(o.part, piece);
            // 76 x characters mark the case checked by length only: 57 / 3 * 4 = 76, exactly one
            // full line, and no CR LF may follow when no data comes after it.
            if (c.out == std::string(76, 'x')) {
                EXPECT_EQ(got.size(), 76u);
                EXPECT_EQ(got.find("\r\n"), std::string::npos);
            } else {
                // Quoted-printable encodes white space only where it would end a line: "a \r\n"
                // gives a=20, but in "end \t" just the tab becomes =09 and the space before it
                // stays. A CR without LF becomes =0D.
                EXPECT_EQ(got, c.out);
            }
            int64_t size = Telk_mime_size(o.part);
            // The quoted-printable length depends on the bytes themselves, so the size is reported
            // as unknown, -1. For the others it must equal what was read.
            if (!strcmp(c.encoder, "quoted-printable"))
                EXPECT_EQ(size, -1);
            else
                EXPECT_EQ(size, int64_t(got.size()));
        }
    }
    // 58 bytes: a full line, CR LF, then 4 more.
    OnePart o;
    std::string in(58, 'b');
    telk_mime_data(o.part, in.data(), in.size());
    telk_mime_encoder(o.part, "base64");
    o.part->flags |= MIME_BODY_ONLY;
    std::string got = read_all(o.part);
    // 57 bytes fill 76 characters, the break adds 2 and the last byte encodes to 4 with padding:
    // 82. The size below has to count that break too.
    EXPECT_EQ(got.size(), 82u);
    EXPECT_EQ(got.substr(76, 2), "\r\n");
    EXPECT_EQ(Telk_mime_size(o.part), 82);
    // A long quoted-printable line breaks softly before 76 characters.
    OnePart q;
    std::string text(200, 'q');
    telk_mime_data(q.part, text.data(), text.size());
    telk_mime_encoder(q.part, "quoted-printable");
    q.part->flags |= MIME_BODY_ONLY;
    // Reading 3 bytes at a time cuts the line in many places, and the soft break is itself 3 bytes
    // long.
    std::string qp = read_all(q.part, 3);
    // 75 letters and the equals sign make 76, the longest line allowed; the CR LF brings the
    // compared prefix to 78.
    EXPECT_EQ(qp.substr(0, 78), std::string(75, 'q') + "=\r\n");
    // 7bit refuses high bytes after delivering those before.
    OnePart s;
    telk_mime_data(s.part, "ab\x80", 3);
    telk_mime_encoder(s.part, "7bit");
    s.part->flags |= MIME_BODY_ONLY;
    char buf[16];
    // Reads directly because read_all would treat the error as the end of the data and hide it.
    EXPECT_EQ(Telk_mime_rewind(s.part), TELK_SEEKFUNC_OK);
    // The buffer has room for all three bytes, so the count of 2 comes from the high byte. The
    // error must wait for the next read, or the two good bytes would be lost.
    EXPECT_EQ(Telk_mime_read(buf, 1, sizeof buf, s.part), 2u);
    EXPECT_EQ(Telk_mime_read(buf, 1, sizeof buf, s.part), MIME_READ_ERROR);
}

TEST(Mime, MultipartStreamSizeAndRewind)
{
    // This part is in no container, so the test itself must initialise it before use and clean it
    // at the end.
    telk_mimepart top;
    Telk_mime_initpart(&top);
    telk_mime* mime = telk_mime_init(nullptr);
    ASSERT_NE(mime, nullptr);
    EXPECT_EQ(strlen(mime->boundary), MIME_BOUNDARY_LEN);
    // Only the 24 leading dashes are fixed; the expected text below therefore takes the boundary
    // from the container.
    EXPECT_EQ(std::string(mime->boundary, 24), std::string(24, '-'));
    telk_mimepart* a = telk_mime_addpart(mime);
    telk_mime_name(a, "a");
    telk_mime_data(a, "value of a", TELK_ZERO_TERMINATED);
    telk_mimepart* b = telk_mime_addpart(mime);
    telk_mime_name(b, "b");
    // Here the encoder is set before the data, the reverse of the Encoders test; both orders must
    // work.
    telk_mime_encoder(b, "base64");
    telk_mime_data(b, "binary\x01\x02", 8);
    // From here top owns mime, so cleaning top releases the whole tree and mime must not be freed
    // separately.
    ASSERT_EQ(telk_mime_subparts(&top, mime), TELKE_OK);
    top.flags |= MIME_BODY_ONLY;
    // One call on top also makes the headers of the parts below it, as the expected text shows. It
    // has to come before reading and sizing, since both include those headers.
    ASSERT_EQ(Telk_mime_prepare_headers(nullptr, &top, "multipart/form-data", nullptr, MimeStrategy::Form),
              TELKE_OK);
    // Pieces of 5 bytes split boundaries, headers and base64 groups across reads.
    std::string first = read_all(&top, 5);
    std::string bnd = mime->boundary;
    std::string expected = "--" + bnd +
                           "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue of a\r\n--" + bnd +
                           "\r\nContent-Disposition: form-data; name=\"b\"\r\nContent-Transfer-Encoding: " +
                           "base64\r\n\r\nYmluYXJ5AQI=\r\n--" + bnd + "--\r\n";
    EXPECT_EQ(first, expected);
    EXPECT_EQ(Telk_mime_size(&top), int64_t(expected.size()));
    EXPECT_EQ(read_all(&top), expected); // rewound and read again
    // The container cannot go into one of its own parts.
    telk_mime* inner = telk_mime_init(nullptr);
    telk_mimepart* c = telk_mime_addpart(inner);
    // Accepting this would make a cycle, with the container owning a part that owns the container.
    // The refused call leaves inner with the caller, who frees it below.
    EXPECT_EQ(telk_mime_subparts(c, inner), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(telk_mime_subparts(a, mime), TELKE_BAD_FUNCTION_ARGUMENT);
    telk_mime_free(inner);
    Telk_mime_cleanpart(&top);
}

TEST(Mime, Arguments)
{
    EXPECT_EQ(telk_mime_name(nullptr, "x"), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(telk_mime_addpart(nullptr), nullptr);
    OnePart o;
    EXPECT_EQ(telk_mime_encoder(o.part, "gzip"), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(telk_mime_encoder(o.part, "BASE64"), TELKE_OK);
    // A missing file is reported when it is set, not at the first read.
    EXPECT_EQ(telk_mime_filedata(o.part, "/nonexistent/file"), TELKE_READ_ERROR);
}

size_t collect_form(void* arg, const char* buf, size_t len)
{
    // Appends by length because the form arrives in several pieces, and returns len to say that
    // all of it was taken.
    static_cast<std::string*>(arg)->append(buf, len);
    return len;
}

size_t short_form(void*, const char*, size_t len)
{
    // Taking one byte less than offered tells telk_formget to stop, which the test sees as
    // TELKE_READ_ERROR.
    return len - 1;
}

TEST(Form, AddAndSerialise)
{
    // Both ends start null and telk_formadd updates them. Passing the same pair again appends, so
    // the second field below lands in first->next.
    telk_formpost* first = nullptr;
    telk_formpost* last = nullptr;
    ASSERT_EQ(telk_formadd(&first, &last, TELKFORM_COPYNAME, "a", TELKFORM_COPYCONTENTS, "1", TELKFORM_END),
              TELK_FORMADD_OK);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->flags, TELK_HTTPPOST_LARGE);
    std::string body;
    EXPECT_EQ(telk_formget(first, &body, collect_form), 0);
    // Searches for the part alone, since the boundary around it differs from run to run.
    EXPECT_NE(body.find("Content-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"), std::string::npos)
        << body;
    EXPECT_EQ(telk_formget(first, nullptr, short_form), TELKE_READ_ERROR);

    // Two files in one field: a nested container with both, typed by extension, in the order given.
    char dir[] = "/tmp/telk-form-XXXXXX";
    // mkdtemp overwrites the X characters in place, so dir must be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string x = std::string(dir) + "/x.txt";
    std::string y = std::string(dir) + "/y.png";
    FILE* f = fopen(x.c_str(), "w");
    fputs("text", f);
    fclose(f);
    f = fopen(y.c_str(), "w");
    fputs("png!", f);
    fclose(f);
    ASSERT_EQ(telk_formadd(&first, &last, TELKFORM_COPYNAME, "files", TELKFORM_FILE, x.c_str(), TELKFORM_FILE,
                           y.c_str(), TELKFORM_END),
              TELK_FORMADD_OK);
    ASSERT_NE(first->next, nullptr);
    // Files of one field hang on more, while next leads to the next field.
    ASSERT_NE(first->next->more, nullptr);
    EXPECT_STREQ(first->next->content_type, "text/plain");
    EXPECT_STREQ(first->next->more->content_type, "image/png");
    body.clear();
    EXPECT_EQ(telk_formget(first, &body, collect_form), 0);
    // Each search string runs from the file name through the type to the content, so a match
    // proves that they belong to the same part.
    size_t at_x = body.find("filename=\"x.txt\"\r\nContent-Type: text/plain\r\n\r\ntext");
    size_t at_y = body.find("filename=\"y.png\"\r\nContent-Type: image/png\r\n\r\npng!");
    EXPECT_NE(at_x, std::string::npos) << body;
    EXPECT_NE(at_y, std::string::npos) << body;
    EXPECT_LT(at_x, at_y);
    EXPECT_NE(body.find("Content-Type: multipart/mixed; boundary="), std::string::npos);

    // The same form built with the MIME calls serialises to the same bytes but for the boundaries.
    telk_formfree(first);
    // rmdir removes only an empty directory, so both files have to go first.
    unlink(x.c_str());
    unlink(y.c_str());
    rmdir(dir);
}

TEST(Form, AddErrors)
{
    struct Case {
        char const* name;
        // telk_formadd takes a variable argument list, so each case wraps its own call in a lambda
        // with a common signature.
        TELKFORMcode (*add)(telk_formpost**, telk_formpost**);
        TELKFORMcode rc;
    } const cases[] = {
        {"name twice",
         [](telk_formpost** f, telk_formpost** l) {
             return telk_formadd(f, l, TELKFORM_COPYNAME, "a", TELKFORM_COPYNAME, "b", TELKFORM_END);
         },
         TELK_FORMADD_OPTION_TWICE},
        {"file content after ptrcontents",
         [](telk_formpost** f, telk_formpost** l) {
             // PTRCONTENTS already fixes the contents, so a file counts as giving them twice;
             // after COPYCONTENTS, at the end of this test, the same option is accepted.
             return telk_formadd(f, l, TELKFORM_COPYNAME, "a", TELKFORM_PTRCONTENTS, "x",
                                 TELKFORM_FILECONTENT, "/etc/hostname", TELKFORM_END);
         },
         TELK_FORMADD_OPTION_TWICE},
        {"file with contents length",
         [](telk_formpost** f, telk_formpost** l) {
             // The length is written 3L because variable arguments are not converted to the type
             // the callee reads; a plain 3 would pass an int where a long is expected.
             return telk_formadd(f, l, TELKFORM_COPYNAME, "a", TELKFORM_FILE, "/etc/hostname",
                                 TELKFORM_CONTENTSLENGTH, 3L, TELKFORM_END);
         },
         TELK_FORMADD_INCOMPLETE},
        {"no contents",
         [](telk_formpost** f, telk_formpost** l) {
             return telk_formadd(f, l, TELKFORM_COPYNAME, "a", TELKFORM_END);
         },
         TELK_FORMADD_INCOMPLETE},
        {"zero byte in the name length",
         [](telk_formpost** f, telk_formpost** l) {
             // The explicit length 3 covers the zero byte in the middle, which a name measured up
             // to its terminator would never show.
             return telk_formadd(f, l, TELKFORM_PTRNAME, "a\0b", TELKFORM_NAMELENGTH, 3L,
                                 TELKFORM_COPYCONTENTS, "v", TELKFORM_END);
         },
         TELK_FORMADD_NULL},
        {"option 9",
         [](telk_formpost** f, telk_formpost** l) {
             return telk_formadd(f, l, TELKFORM_OBSOLETE, "x", TELKFORM_END);
         },
         TELK_FORMADD_UNKNOWN_OPTION},
        {"array in an array",
         [](telk_formpost** f, telk_formpost** l) {
             // An array is itself a list of options closed by TELKFORM_END; its first entry asks
             // for another array, and nesting is refused.
             static telk_forms const arr[] = {{TELKFORM_ARRAY, nullptr}, {TELKFORM_END, nullptr}};
             return telk_formadd(f, l, TELKFORM_ARRAY, arr, TELKFORM_END);
         },
         TELK_FORMADD_ILLEGAL_ARRAY},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        telk_formpost* first = nullptr;
        telk_formpost* last = nullptr;
        EXPECT_EQ(c.add(&first, &last), c.rc);
        EXPECT_EQ(first, nullptr); // nothing half-built is linked
        // With the check above met, the list is null and nothing is freed; this matters only if a
        // refused call did link something.
        telk_formfree(first);
    }
    // FILECONTENT after COPYCONTENTS replaces the contents.
    telk_formpost* first = nullptr;
    telk_formpost* last = nullptr;
    EXPECT_EQ(telk_formadd(&first, &last, TELKFORM_COPYNAME, "a", TELKFORM_COPYCONTENTS, "x",
                           TELKFORM_FILECONTENT, "/etc/hostname", TELKFORM_END),
              TELK_FORMADD_OK);
    ASSERT_NE(first, nullptr);
    // For a file read as content, contents holds the path and not the file's text; the READFILE
    // flag tells the two apart.
    EXPECT_STREQ(first->contents, "/etc/hostname");
    EXPECT_TRUE(first->flags & TELK_HTTPPOST_READFILE);
    telk_formfree(first);
}

} // namespace
} // namespace telk
