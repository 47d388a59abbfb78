// The document routes over real pandoc, Poppler and PyMuPDF, and over recording stubs of those
// programs on PATH: the answers, the children's command lines, the vision pass against the
// scripted endpoint, the time limits and what is left in the temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "api/doc_convert_routes.hpp"
#include "common/core/base64.hpp"
#include "common/core/strings.hpp"
#include "common/platform/temp_files.hpp"
#include "common/proc/process.hpp"
#include "docs/docx_convert.hpp"
#include "docs/pdf_extract.hpp"
#include "search/pdf_convert.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/pdf_maker.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fc = testing::fake_chat;

// A 1x1 PNG.
const std::string kPng = *core::base64_decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");

// fs::permissions replaces the whole mode by default, so the file ends up as 0700: without the
// execute bit a PATH lookup could not start the stub.
void write_exec(const fs::path& p, const std::string& text) {
  testing::write_text(p, text);
  fs::permissions(p, fs::perms::owner_all);
}

// Looks only at direct entries of `tmp`, and each match adds a bool, 0 or 1, to the sum. Only
// names starting with "qyx_" count, so a work folder or file made under another prefix would go
// unseen.
std::size_t leftovers(const fs::path& tmp) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(tmp)) n += e.path().filename().string().starts_with("qyx_");
  return n;
}

// Calls the handler directly, without a server or router, which is why the path "/api/x" can be
// the same for all of them. The body is a json value and is dumped here, so malformed JSON cannot
// be sent this way.
net::Response post(net::Response (*h)(net::Request&, const api::DocLimits&), const json& body,
                   const api::DocLimits& limits = {}) {
  auto req = net::make_request("POST", "/api/x", body.dump());
  req.headers.set("Content-Type", "application/json");
  return h(req, limits);
}

// Each test gets its own temporary folder (to count leftovers), a home and a stub folder.
struct Docs : ::testing::Test {
  // Must stay the first member: `tmp`, `bin` and `log` are built from it, and members are
  // initialised in the order of their declaration.
  testing::TempHome home;
  fs::path tmp = home / "tmp";
  fs::path bin = home / "bin";
  fs::path log = home / "log";
  // Read when the fixture is built, before a test changes PATH, so stubs_first() can append the
  // original value. The fallback matters because a std::string must not be built from a null
  // pointer.
  std::string sys_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  // TMPDIR is pointed at `tmp` so that leftovers() sees what the routes create. The two QYX_
  // variables are cleared because a value set in the developer's shell would switch on the vision
  // pass or change the interpreter.
  void SetUp() override {
    fs::create_directories(tmp);
    fs::create_directories(bin);
    fs::create_directories(log);
    home.env.set("TMPDIR", tmp.string());
    home.env.unset("QYX_DOCX_VISION");
    home.env.unset("QYX_PYTHON");
  }
  // Stubs first on PATH, the real programs after them.
  void stubs_first() { home.env.set("PATH", bin.string() + ":" + sys_path); }
  // Only what `bin` holds on PATH.
  void only_stubs() { home.env.set("PATH", bin.string()); }
  // Used with only_stubs(): linking some real programs into `bin` and leaving others out makes
  // exactly the omitted ones missing.
  void link_real(const std::string& program) { fs::create_symlink("/usr/bin/" + program, bin / program); }

  // A pandoc that records its command line and folder, writes $STUB_MD as its output (@PWD@ in
  // it becomes its working folder; with media files when STUB_MEDIA is set), and ends with
  // $STUB_EXIT; STUB_SLEEP makes it wait in a child of its own, whose pid it records.
  void pandoc_stub() {
    // The script sets its own PATH because the test's PATH may hold nothing but `bin`. `ls` runs
    // before any media or output is written, so it lists just what the route put there. The `for
    // a` loop leaves the last argument in `out`, which relies on the output path being last. The
    // explicit `exit` keeps a false `[ -n … ]` test from becoming the stub's status.
    write_exec(bin / "pandoc", "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                               "printf '%s\\n' \"$@\" > " + (log / "argv").string() + "\n"
                               "pwd > " + (log / "cwd").string() + "\n"
                               "ls > " + (log / "ls").string() + "\n"
                               "if [ -n \"$STUB_SLEEP\" ]; then sleep 30 & echo $! > " + (log / "sleeper").string() + "; wait; fi\n"
                               "if [ -n \"$STUB_MEDIA\" ]; then mkdir -p media/sub; printf E > media/a.emf; printf J > media/b.jpg;"
                               " printf S > media/c.svg; printf D > media/sub/d.png; fi\n"
                               "for a; do out=$a; done\n"
                               "[ -n \"$STUB_MD\" ] && sed \"s|@PWD@|$PWD|g\" \"$STUB_MD\" > \"$out\"\n"
                               "[ -n \"$STUB_ERR\" ] && printf '%s' \"$STUB_ERR\" >&2\n"
                               "exit ${STUB_EXIT:-0}\n");
    stubs_first();
  }
  // The variable carries the path of a file, not the text, so Markdown of any length and with any
  // line breaks reaches the stub's sed unchanged.
  void stub_markdown(const std::string& md) {
    testing::write_text(log / "md", md);
    home.env.set("STUB_MD", (log / "md").string());
  }
  // Builds a genuine .docx from Markdown. pandoc is named by its full path, so this works even
  // after pandoc_stub() has put the stub first on PATH.
  std::string docx_of(const std::string& markdown) {
    const fs::path src = home / "src";
    fs::create_directories(src);
    testing::write_text(src / "pic.png", kPng);
    testing::write_text(src / "in.md", markdown);
    proc::SpawnOptions o;
    o.argv = {"/usr/bin/pandoc", "in.md", "-o", "out.docx"};
    // Both "in.md" and the "pic.png" it links to are relative names, so pandoc has to run in the
    // folder that holds them.
    o.cwd = src;
    auto c = proc::Child::spawn(o);
    EXPECT_TRUE(c) << c.error();
    if (!c) return {};
    // EXPECT and not ASSERT: the ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ((*c)->wait_for(60s), 0) << (*c)->err();
    return testing::read_text(src / "out.docx");
  }
};

using DocxRoute = Docs;

TEST_F(DocxRoute, RoundTripWithRealPandocInlinesTheImages) {
  // The installed pandoc writes the image as <img src="./media/…">: the whole link becomes the URI.
  const std::string docx = docx_of("# Отчёт\n\nТекст ж.\n\n![рисунок](pic.png)\n");
  // The name is sent with spaces around it and an upper-case extension; the answer has it trimmed,
  // with its case kept.
  auto r = post(api::convert_docx_within, {{"name", " Report.DOCX "}, {"data", core::base64_encode(docx)}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Checked on the raw body: parsing into nlohmann::json sorts the keys, so the order in which
  // they were sent can be seen only here.
  EXPECT_TRUE(r.body.starts_with("{\"chars\":")) << r.body.substr(0, 40);
  EXPECT_LT(r.body.find("\"markdown\":"), r.body.find("\"name\":"));
  const json j = json::parse(r.body);
  EXPECT_EQ(j["name"], "Report.DOCX");
  const std::string md = j["markdown"];
  EXPECT_NE(md.find("src=\"data:image/png;base64,"), std::string::npos) << md;
  EXPECT_EQ(md.find("media/"), std::string::npos) << md;
  // Would be found if only the "media/…" part of "./media/…" had been replaced, leaving a broken
  // link in front of the URI.
  EXPECT_EQ(md.find("./data:"), std::string::npos) << md;
  // Characters, not bytes: each Cyrillic letter in the text takes two bytes, so a byte count would
  // be larger.
  EXPECT_EQ(j["chars"], core::utf8_length(md));
  EXPECT_FALSE(j.contains("vision"));
  EXPECT_EQ(leftovers(tmp), 0u);
}

TEST_F(DocxRoute, Refusals) {
  const std::string docx = docx_of("# Заголовок\n");
  const std::string b64 = core::base64_encode(docx);
  // 30 * 1024 * 1024 = 31457280. Exactly that many decoded bytes pass the size check and fail
  // later in pandoc, because a run of "x" is no docx; one byte more is refused for its size.
  const std::string big_ok(31457280, 'x'), too_big(31457281, 'x');
  // The first two rows mark the limit of what base64 input may contain: a line break inside the
  // data is refused, while whitespace around it is dropped.
  struct Case {
    json body;
    int status;
    std::string text;  // the start of the answer; empty: any 200
    bool no_pandoc = false;
  } cases[] = {
      {{{"name", "a"}, {"data", b64.substr(0, 8) + "\n" + b64.substr(8)}}, 400, "base64: "},
      {{{"name", "a"}, {"data", " \r\n" + b64 + "\n\t "}}, 200, ""},
      {{{"name", "a"}, {"data", core::base64_encode(too_big)}}, 400, "docx больше 30 МБ"},
      {{{"name", "a"}, {"data", core::base64_encode(big_ok)}}, 400, "pandoc: "},
      {{{"name", "a"}, {"data", b64}}, 400, "pandoc не запустился: ", true},
      {{{"name", "a"}}, 422, "Failed to deserialize the JSON body into the target type"},
  };
  for (const Case& c : cases) {
    testing::ScopedEnvs env;
    // `bin` is empty in this test, so no pandoc can be found and the spawn itself fails, which has
    // another text than a pandoc that ran and failed.
    if (c.no_pandoc) env.set("PATH", bin.string());
    auto r = post(api::convert_docx_within, c.body);
    EXPECT_EQ(r.status, c.status) << c.text << " " << r.body.substr(0, 200);
    // An empty expected text is a prefix of any body, so the accepted row checks only the status
    // and the leftovers.
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body.substr(0, 200);
    if (c.text == "docx больше 30 МБ") EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(leftovers(tmp), 0u) << c.text;
  }
}

TEST_F(DocxRoute, BombsFailFastAndPandocTextsSayPandocOnce) {
  pandoc_stub();
  // 2.4 MB of input whose document.xml declares 250 MiB unpacked: refused before pandoc runs.
  const fs::path bomb = home / "bomb.docx";
  // The archive is made of 250<<20 equal bytes at the highest compression level, so it stays far
  // below the 30 MB input limit and only the unpacked size can be the reason for refusing it.
  ASSERT_EQ(std::system(("python3 -c \"import zipfile,sys\n"
                         "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED,compresslevel=9)\n"
                         "z.writestr('[Content_Types].xml','<Types/>')\n"
                         "z.writestr('word/document.xml',b'0'*(250<<20))\n"
                         "z.close()\" '" + bomb.string() + "'").c_str()),
            0);
  auto r = post(api::convert_docx_within, {{"name", "b.docx"}, {"data", core::base64_encode(testing::read_text(bomb))}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, docs::kDocxTooLargeUnpacked);
  // The stub writes this file as its first action, so its absence shows that the refusal came
  // before the program was started.
  EXPECT_FALSE(fs::exists(log / "argv")) << "pandoc ran";
  // The sizes of all entries are added up: 250 MiB for word/document.xml and 8 bytes for
  // "<Types/>", 262144008 in total.
  EXPECT_EQ(docs::zip_declared_size(testing::read_text(bomb)), 250ull * 1024 * 1024 + 8);
  EXPECT_EQ(docs::zip_declared_size("not a zip"), std::nullopt);

  const std::string data = core::base64_encode(docx_of("# x\n"));
  // The second and the last row both exit with 1, so there the error text decides between "too
  // large" and an ordinary failure. The last two show the prefix: "pandoc: " is added when the
  // program did not write it itself and is not doubled when it did, and the final line break is
  // dropped.
  struct Case {
    const char* exit, *err;
    std::string answer;
  } cases[] = {
      {"251", "pandoc: Heap exhausted;\n", docs::kDocxTooLargeUnpacked},  // the runtime's heap overflow
      {"1", "pandoc: out of memory (requested 1048576 bytes)\n", docs::kDocxTooLargeUnpacked},
      {"64", "pandoc: Unknown reader: docx\n", "pandoc: Unknown reader: docx"},
      {"1", "couldn't unpack docx container", "pandoc: couldn't unpack docx container"},
  };
  for (const Case& c : cases) {
    home.env.set("STUB_EXIT", c.exit);
    home.env.set("STUB_ERR", c.err);
    auto got = post(api::convert_docx_within, {{"name", "x"}, {"data", data}});
    EXPECT_EQ(got.status, 400) << c.err;
    EXPECT_EQ(got.body, c.answer);
  }
  EXPECT_EQ(leftovers(tmp), 0u);
}

TEST_F(DocxRoute, PandocCommandLineInputNamesAndMediaTypes) {
  pandoc_stub();
  // Covers each way a link can name a media file: plain relative, with "./", and with the absolute
  // working folder. The file in a subfolder and the bare mention at the end show how far the
  // replacement goes.
  stub_markdown("![a](media/a.emf) ![b](./media/b.jpg) ![c](@PWD@/media/c.svg) ![d](media/sub/d.png) again media/b.jpg\n");
  home.env.set("STUB_MEDIA", "1");
  // These bytes are no zip archive, so no unpacked size can be read from them; the route still
  // hands them to pandoc, and the stub does not look at its input.
  const std::string data = core::base64_encode("PK-fake");
  // Pairs of the name sent and the input file expected. Folders are cut off at both kinds of
  // slash, so "..\..\x" gives "x.docx" and cannot lead out of the work folder; "dir/y.txt" keeps
  // its own extension and gets ".docx" after it.
  for (auto [name, file] : {std::pair{"..\\..\\x", "x.docx"}, {"C:\\Temp\\x", "x.docx"}, {"Report", "Report.docx"},
                            {"a.DOCX", "input.docx"}, {"dir/y.txt", "y.txt.docx"}}) {
    auto r = post(api::convert_docx_within, {{"name", name}, {"data", data}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string w = std::string(core::trim(testing::read_text(log / "cwd")));
    EXPECT_TRUE(fs::path(w).filename().string().starts_with("qyx_docx_")) << w;
    EXPECT_EQ(fs::path(w).parent_path(), tmp);
    // The whole command line is compared, one argument to a line. The output path comes last,
    // which the stub depends on as well.
    EXPECT_EQ(testing::read_text(log / "argv"),
              "-f\ndocx\n-t\ngfm\n--extract-media=.\n" + w + "/" + file + "\n-o\n" + w + "/out.md\n") << name;
    // The folder holds the input and nothing else when pandoc starts, so extracted media cannot be
    // confused with older files.
    EXPECT_EQ(testing::read_text(log / "ls"), std::string(file) + "\n") << name;
    const std::string md = json::parse(r.body)["markdown"];
    const std::string png = "data:image/png;base64," + core::base64_encode("E");
    const std::string jpg = "data:image/jpeg;base64," + core::base64_encode("J");
    // The .emf file has no type of its own and goes out as image/png. The link into media/sub
    // stays as it was, while the bare "media/b.jpg" in the text is replaced like a link.
    EXPECT_EQ(md, "![a](" + png + ") ![b](" + jpg + ") ![c](data:image/svg+xml;base64," + core::base64_encode("S") +
                      ") ![d](media/sub/d.png) again " + jpg + "\n");
  }
  EXPECT_EQ(leftovers(tmp), 0u);

  // pandoc's own failure: its error output, cut to 500 characters; the folder goes all the same.
  home.env.set("STUB_EXIT", "3");
  // Each "ж" is two bytes in UTF-8, so 500 characters are 1000 bytes; a cut at 500 bytes would
  // keep only 250 letters and fail the comparison.
  std::string err, first500;
  for (int i = 0; i < 600; ++i) err += "ж";
  for (int i = 0; i < 500; ++i) first500 += "ж";
  home.env.set("STUB_ERR", err);
  auto r = post(api::convert_docx_within, {{"name", "x"}, {"data", data}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "pandoc: " + first500);
  EXPECT_EQ(leftovers(tmp), 0u);
}

TEST(DocxRules, MediaTypesAndInputNames) {
  // The extension is compared without regard to case, and both an unlisted extension and a missing
  // one fall back to image/png.
  for (auto [file, type] : {std::pair{"a.JPEG", "image/jpeg"}, {"a.jpg", "image/jpeg"}, {"b.webp", "image/webp"},
                            {"c.GIF", "image/gif"}, {"d.svg", "image/svg+xml"}, {"e.emf", "image/png"}, {"noext", "image/png"}})
    EXPECT_EQ(docs::docx_media_type(file), type) << file;
  EXPECT_EQ(docs::docx_input_name(""), ".docx");
  // A drive prefix is removed even when no slash follows it.
  EXPECT_EQ(docs::docx_input_name("C:x"), "x.docx");
  EXPECT_EQ(docs::pandoc_spawn_error("No such file or directory"), "pandoc не запустился: No such file or directory");
}

TEST(DocxRules, ImageBlockKeepsTheTextAroundTheImage) {
  const std::string uri = "data:image/png;base64,AAAA";
  // `md` is the whole text and `block` the part that a description would replace; whatever lies
  // outside `block` must survive.
  struct Case {
    std::string md, block;
  } cases[] = {
      {"x ![d](" + uri + ") y", "![d](" + uri + ")"},
      {"x ![d](" + uri + " \"t\") y", "![d](" + uri + " \"t\")"},
      {"x <img alt=\"\" src=\"" + uri + "\" /> y", "<img alt=\"\" src=\"" + uri + "\" />"},
      // An earlier web image, an earlier closed tag, or no marker: the URI alone.
      {"![w](http://x/a.png) middle " + uri + " tail", uri},
      {"<img src=\"http://x/a.png\"> text " + uri + " tail", uri},
      {"plain " + uri + " tail", uri},
      {"![w](x) and ](" + uri + ") tail", uri},
  };
  for (const Case& c : cases) {
    const auto b = docs::docx_image_block(c.md, c.md.find("data:image"));
    // `last` is the index of the final character of the block and not one past it, hence the + 1
    // in the length.
    EXPECT_EQ(c.md.substr(b.first, b.last - b.first + 1), c.block) << c.md;
    EXPECT_EQ(b.source, uri);
  }
}

struct DocxVision : Docs {
  testing::FakeLlm fake;
  // The base SetUp has to run first: it creates `bin` and `log`, which pandoc_stub() writes to.
  // When the fake endpoint did not start, the ASSERT is a fatal failure in SetUp and the test body
  // is skipped.
  void SetUp() override {
    Docs::SetUp();
    ASSERT_TRUE(fake.ok()) << fake.error();
    home.env.set("QYX_LLM_API_BASE", fake.api_base());
    home.env.set("QYX_LLM_API_KEY", "k");
    home.env.set("QYX_LLM_MODEL", "m1");
    pandoc_stub();
  }
  // A complete, non-streamed chat answer with a single choice whose message content is `text`.
  static json reply(const std::string& text) {
    return fc::plain_json({{"choices", {{{"message", {{"content", text}}}}}}});
  }
  // The bytes sent as the docx do not matter, since the stub answers with `md` whatever it gets;
  // `md` therefore plays the part of pandoc's output. A status other than 200 is recorded as a
  // failure and gives a null json.
  json convert(const std::string& md) {
    stub_markdown(md);
    auto r = post(api::convert_docx_within, {{"name", "v"}, {"data", core::base64_encode("PK")}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
};

TEST_F(DocxVision, OnlyExactlyOneTurnsThePassOn) {
  const std::string uri = "data:image/png;base64,AAAA";
  // An answer is scripted although no request is expected: if the pass ran by mistake, it would
  // succeed and change the Markdown, and the checks below would show it.
  ASSERT_TRUE(fake.set_chat({reply("кот")}));
  // The empty string stands for an unset variable here. "true" and "1 " with a trailing space are
  // near misses that must not count as "1".
  for (const char* v : {"", "0", "true", "1 "}) {
    if (*v)
      home.env.set("QYX_DOCX_VISION", v);
    else
      home.env.unset("QYX_DOCX_VISION");
    const json j = convert("![x](" + uri + ")\n");
    EXPECT_FALSE(j.contains("vision")) << v;
    EXPECT_EQ(j["markdown"], "![x](" + uri + ")\n");
  }
  // The count covers all four values tried above, since the fake is not reset between them.
  EXPECT_EQ(fake.total_hits(), 0);
  home.env.set("QYX_DOCX_VISION", "1");
  const json none = convert("no images\n");
  // With the pass on, "vision" is present even without an image to describe; with it off, the key
  // is missing altogether. That tells a client the two situations apart.
  EXPECT_EQ(none["vision"], 0);
  EXPECT_EQ(fake.total_hits(), 0);
}

TEST_F(DocxVision, DescriptionsFormulasFailuresAndTheCap) {
  home.env.set("QYX_DOCX_VISION", "1");
  const std::string uri = "data:image/png;base64,AAAA";
  // An ordinary answer is put on one line and wrapped as _[…]_, so "a\nb" becomes "_[a b]_". An
  // answer in $$…$$ is trimmed and inserted bare, as the wrapping would spoil the formula. A
  // failed request leaves a placeholder instead of failing the conversion.
  struct Case {
    json reply;
    std::string md, out;
  } cases[] = {
      {reply("a\nb"), "x ![i](" + uri + ") y", "x _[a b]_ y"},
      {reply(" $$x$$ "), "<img src=\"" + uri + "\"> y", "$$x$$ y"},
      {fc::status(500, "no"), "![i](" + uri + ")", "_(изображение)_"},
      // The text between an earlier web image and the data image stays; so does the text after
      // a URI outside any image marker.
      {reply("d"), "![w](http://x/a.png) between ![i](" + uri + ") after", "![w](http://x/a.png) between _[d]_ after"},
      {reply("d"), "raw " + uri + " tail text", "raw _[d]_ tail text"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fake.set_chat({c.reply}));
    // Clears the requests recorded for the previous row, so that the single request counted below
    // belongs to this row; the reply scripted just before stays in force.
    ASSERT_TRUE(fake.reset());
    const json j = convert(c.md);
    EXPECT_EQ(j["markdown"], c.out) << c.md;
    // Counts the images handled, not the descriptions obtained: the row with status 500 gives 1
    // too.
    EXPECT_EQ(j["vision"], 1);
    EXPECT_EQ(j["chars"], core::utf8_length(c.out));
    const json reqs = fake.requests();
    // Also holds for the failing row, so a status of 500 is not followed by a second try.
    ASSERT_EQ(reqs.size(), 1u);
    const json& content = reqs[0]["json"]["messages"][0]["content"];
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0]["text"], "Если это формула — верни ТОЛЬКО LaTeX в $$...$$. Иначе кратко опиши изображение.");
    EXPECT_EQ(content[1]["image_url"]["url"], uri);
  }

  // 31 images: the first 30 are described, the last stays as it is.
  std::string direct;
  // All 31 images share one URI. The 30 requests expected below therefore also show that equal
  // images are not merged or answered from a cache.
  for (int i = 0; i < 31; ++i) direct += "![](" + uri + ")\n";
  ASSERT_TRUE(fake.set_chat({reply("pic")}));
  ASSERT_TRUE(fake.reset());
  const json j = convert(direct);
  EXPECT_EQ(j["vision"], 30);
  EXPECT_EQ(fake.hits("POST", "/v1/chat/completions"), 30);
  std::string expect;
  for (int i = 0; i < 30; ++i) expect += "_[pic]_\n";
  expect += "![](" + uri + ")\n";
  EXPECT_EQ(j["markdown"], expect);
}

using PdfRoute = Docs;

TEST_F(PdfRoute, ConvertsATwoPagePdf) {
  const std::string pdf = testing::make_pdf(2, "lorem");
  auto r = post(api::convert_pdf_within, {{"data", core::base64_encode(pdf)}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  std::vector<std::string> keys;
  // nlohmann::json iterates in sorted order, so this compares the set of keys; the raw body is
  // checked separately for the one that comes first.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"chars", "images", "name", "page_start", "pages", "text", "total_pages", "warning"}));
  EXPECT_TRUE(r.body.starts_with("{\"chars\":"));
  ASSERT_EQ(j["images"].size(), 2u);
  for (const auto& img : j["images"]) {
    const std::string s = img;
    ASSERT_TRUE(s.starts_with("data:image/png;base64,"));
    // 22 is the length of "data:image/png;base64,": 5 for "data:", 9 for the type and 8 for
    // ";base64,". What follows must decode to the PNG signature.
    EXPECT_TRUE(core::base64_decode(s.substr(22))->starts_with("\x89PNG"));
  }
  // A name that was not sent is answered as null and not left out.
  EXPECT_EQ(j["name"], nullptr);
  EXPECT_EQ(j["page_start"], 1);
  EXPECT_EQ(j["pages"], 2);
  EXPECT_NE(j["text"].get<std::string>().find("Page 2 lorem"), std::string::npos);
  EXPECT_EQ(j["chars"], core::utf8_length(j["text"].get<std::string>()));
  EXPECT_EQ(j["total_pages"], 2);
  EXPECT_EQ(j["warning"], "");

  const std::string b64 = core::base64_encode(testing::make_pdf(3));
  // Zero is raised to 1 for both numbers, so "max_pages": 0 renders one page. Values of the wrong
  // kind, such as -1, 1.5 or the string "false", count as not given: all 3 pages from page 1, with
  // the text. The name may be any JSON value and is echoed.
  struct Case {
    json extra;
    std::size_t pages;
    std::uint64_t start;
  } cases[] = {
      {{{"render", "text"}}, 0, 1},
      {{{"page_start", 0}}, 3, 1},
      {{{"max_pages", 0}}, 1, 1},
      {{{"page_start", 2}, {"max_pages", 1}}, 1, 2},
      {{{"include_text", "false"}, {"name", {{"a", 1}}}}, 3, 1},
      {{{"page_start", -1}, {"max_pages", 1.5}}, 3, 1},
  };
  for (const Case& c : cases) {
    json body = c.extra;
    body["data"] = b64;
    auto a = post(api::convert_pdf_within, body);
    ASSERT_EQ(a.status, 200) << a.body;
    const json k = json::parse(a.body);
    EXPECT_EQ(k["pages"], c.pages) << c.extra;
    EXPECT_EQ(k["images"].size(), c.pages) << c.extra;
    EXPECT_EQ(k["page_start"], c.start) << c.extra;
    // Holds for the row that starts at page 2 as well: page_start and max_pages limit the rendered
    // images, while the text is taken from the first page on.
    EXPECT_NE(k["text"].get<std::string>().find("Page 1"), std::string::npos) << c.extra;
    if (c.extra.contains("name")) EXPECT_EQ(k["name"], (json{{"a", 1}}));
  }
  EXPECT_EQ(leftovers(tmp), 0u);
}

TEST_F(PdfRoute, MaxPagesStopsAtFifty) {
  auto r = post(api::convert_pdf_within, {{"data", core::base64_encode(testing::make_pdf(52))}, {"max_pages", 500},
                                          {"include_text", false}});
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  const json j = json::parse(r.body);
  // The request for 500 pages is cut to 50 without an error, and total_pages still gives the real
  // 52, so a client can tell that pages are left over.
  EXPECT_EQ(j["pages"], 50);
  EXPECT_EQ(j["text"], "");
  EXPECT_EQ(j["total_pages"], 52);
}

TEST_F(PdfRoute, Decoding) {
  const std::string b64 = core::base64_encode(testing::make_pdf(1));
  // Three kinds of input are told apart: data that is no valid base64 gets the decoder's message
  // after "pdf base64: ", while decoded bytes that are no PDF and a body without usable data both
  // get the same fixed text.
  struct Case {
    json body;
    int status;
    std::string text;
  } cases[] = {
      {{{"data", "data:application/pdf;base64," + b64}, {"render", "text"}}, 200, ""},
      {{{"data", "\r\n" + b64 + "\n"}, {"render", "text"}}, 200, ""},
      {{{"data", "aGVsbG8="}}, 400, "не PDF-файл"},
      {json::object(), 400, "не PDF-файл"},
      {json::array(), 400, "не PDF-файл"},
      {{{"data", "%%%"}}, 400, "pdf base64: "},
  };
  for (const Case& c : cases) {
    for (auto h : {api::convert_pdf_within, api::pdf_images_within}) {
      auto r = post(h, c.body);
      // The PDFs of the accepted rows carry no embedded image, so the image route refuses them for
      // another reason than decoding, and that is tested elsewhere.
      if (c.status == 200 && h == api::pdf_images_within) continue;
      EXPECT_EQ(r.status, c.status) << c.body << r.body;
      if (c.text == "не PDF-файл")
        EXPECT_EQ(r.body, c.text);
      else
        EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    }
  }
  // Built by hand because post() takes a json value and so can send only well-formed JSON.
  auto req = net::make_request("POST", "/api/pdf/convert", "{");
  req.headers.set("Content-Type", "application/json");
  EXPECT_EQ(api::convert_pdf_within(req, {}).status, 400);
  EXPECT_EQ(leftovers(tmp), 0u);
}

TEST_F(PdfRoute, ScannedPagesAndMissingPrograms) {
  // The last argument leaves out the text layer, so the pages behave like a scan: rendering works
  // and text extraction finds nothing.
  const std::string scan = core::base64_encode(testing::make_pdf(2, "", false));
  auto r = post(api::convert_pdf_within, {{"data", scan}});
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["text"], "");
  EXPECT_EQ(j["chars"], 0);
  EXPECT_EQ(j["images"].size(), 2u);
  // One result, text or images, is enough for a 200. With rendering switched off and no text to
  // find, both are missing and the request is refused.
  auto text_only = post(api::convert_pdf_within, {{"data", scan}, {"render", "text"}});
  EXPECT_EQ(text_only.status, 422);
  EXPECT_EQ(text_only.body, "PDF: не удалось ни извлечь текст, ни отрендерить страницы");

  // Without pdftoppm: the text with the rendering error; without pdfinfo: no page count.
  link_real("pdftotext");
  link_real("pdfinfo");
  // From here on pdftoppm cannot be found, while the two linked programs still can, so text and
  // page count keep working.
  only_stubs();
  const std::string text = core::base64_encode(testing::make_pdf(1));
  r = post(api::convert_pdf_within, {{"data", text}});
  ASSERT_EQ(r.status, 200) << r.body;
  j = json::parse(r.body);
  // A rendering failure is only a warning as long as there is text to return; the same message
  // becomes the body of the 422 when there is none.
  EXPECT_TRUE(j["warning"].get<std::string>().starts_with("PDF pages: pdftoppm не найден (")) << j["warning"];
  EXPECT_EQ(j["total_pages"], 1);
  // Without a text layer the rendering error is the refusal.
  r = post(api::convert_pdf_within, {{"data", scan}});
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(r.body.starts_with("PDF pages: pdftoppm не найден (")) << r.body;
  // Removes the link in `bin`; the program it points to is not touched.
  fs::remove(bin / "pdfinfo");
  r = post(api::convert_pdf_within, {{"data", text}, {"render", "text"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["total_pages"], nullptr);
  EXPECT_EQ(leftovers(tmp), 0u);
}

// The fixed script, as the interpreter must get it.
const std::string kScript = R"(import sys,os,json,pymupdf
src,out,limit=sys.argv[1],sys.argv[2],int(sys.argv[3])
doc=pymupdf.open(src); os.makedirs(out,exist_ok=True)
seen=set(); res=[]
for pno,page in enumerate(doc,1):
    for img in page.get_images(full=True):
        xref=img[0]
        if xref in seen: continue
        seen.add(xref)
        try:
            b=doc.extract_image(xref); ext=b.get("ext","png")
            name=f"img_{pno}_{xref}.{ext}"
            open(os.path.join(out,name),"wb").write(b["image"])
            res.append({"page":pno,"name":name,"ext":ext})
            if len(res)>=limit: break
        except Exception: pass
    if len(res)>=limit: break
print(json.dumps(res)))";

struct PdfImages : Docs {
  // A PDF of two pages showing the same image, made with Debian's PyMuPDF.
  std::string shared_image_pdf() {
    testing::write_text(home / "pic.png", kPng);
    const std::string py =
        "import fitz,sys\n"
        "doc=fitz.open()\n"
        "a=doc.new_page(); x=a.insert_image(fitz.Rect(0,0,50,50), filename=sys.argv[1])\n"
        "b=doc.new_page(); b.insert_image(fitz.Rect(0,0,50,50), xref=x)\n"
        "doc.save(sys.argv[2])\n";
    // The second page inserts the picture by the xref of the first, so the file has one image
    // object used twice. Two separate copies would get two xrefs and could not test the `seen` set
    // of the script.
    proc::SpawnOptions o;
    // With -c, the arguments after the script text start at sys.argv[1], so the picture is argv[1]
    // and the file to save argv[2].
    o.argv = {"/usr/bin/python3", "-c", py, (home / "pic.png").string(), (home / "shared.pdf").string()};
    auto c = proc::Child::spawn(o);
    EXPECT_TRUE(c);
    if (!c) return {};
    EXPECT_EQ((*c)->wait_for(60s), 0) << (*c)->err();
    return testing::read_text(home / "shared.pdf");
  }
};

TEST_F(PdfImages, ExtractsEachImageOnceWithRealPymupdf) {
  home.env.set("QYX_PYTHON", "/usr/bin/python3");
  const std::string pdf = core::base64_encode(shared_image_pdf());
  auto r = post(api::pdf_images_within, {{"data", pdf}, {"name", "s.pdf"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // One entry for two pages: the second use has an xref that was already seen. The raw text also
  // fixes the order of the keys.
  EXPECT_TRUE(r.body.starts_with("{\"count\":1,\"images\":[{\"data\":\"data:image/png;base64,")) << r.body.substr(0, 80);
  const json j = json::parse(r.body);
  ASSERT_EQ(j["images"].size(), 1u);
  const std::string name = j["images"][0]["name"];
  // The page in the name is the first one that shows the image; the xref after it depends on how
  // the file was written, so it is left unchecked.
  EXPECT_TRUE(name.starts_with("img_1_")) << name;
  EXPECT_EQ(j["name"], "s.pdf");
  auto one = post(api::pdf_images_within, {{"data", pdf}, {"max_images", 1}});
  EXPECT_EQ(json::parse(one.body)["count"], 1);

  auto none = post(api::pdf_images_within, {{"data", core::base64_encode(testing::make_pdf(1))}});
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.body, "PDF: встроенных изображений не найдено");
  home.env.set("QYX_PYTHON", "/nonexistent");
  auto missing = post(api::pdf_images_within, {{"data", pdf}});
  EXPECT_EQ(missing.status, 422);
  EXPECT_TRUE(missing.body.starts_with("PyMuPDF: python не найден (")) << missing.body;
  EXPECT_TRUE(missing.body.ends_with(")"));
  EXPECT_EQ(leftovers(tmp), 0u);
}

TEST_F(PdfImages, TheChildGetsTheScriptAndOnlyPlainNamesAreRead) {
  // The stub records its arguments, writes one image, plants a link and a file outside "out",
  // and names all of them.
  write_exec(bin / "py", "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                         "printf '%s' \"$2\" > " + (log / "script").string() + "\n"
                         "printf '%s\\n' \"$3\" \"$4\" \"$5\" > " + (log / "args").string() + "\n"
                         "printf '%s' \"$PYTHONPATH\" > " + (log / "pythonpath").string() + "\n"
                         "printf OK > \"$4/ok.png\"; printf SECRET > \"$4/../secret.png\"\n"
                         "ln -s /etc/hostname \"$4/link.png\"\n"
                         "echo '[{\"name\":\"../secret.png\"},{\"name\":\"/etc/hostname\"},{\"name\":\"..\"},"
                         "{\"name\":\"a\\\\\\\\b\"},{\"name\":\"link.png\"},{\"name\":\"\"},7,{\"name\":\"ok.png\"}]'\n");
  // The stub gets "-c" as $1, the script as $2, then the source, the output folder and the limit.
  // It writes into "$4" without creating it, so the route must have made that folder before the
  // start. The backslashes are escaped for C++, for the shell and for JSON; the name that arrives
  // still contains a backslash.
  home.env.set("QYX_PYTHON", (bin / "py").string());
  home.env.set("PYTHONPATH", "/first");
  auto r = post(api::pdf_images_within, {{"data", core::base64_encode(testing::make_pdf(1))}, {"max_images", 1000}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  // Only "ok.png" is left of eight entries. "link.png" is a plain name and is dropped because it
  // is a link; the number 7 is skipped without failing the rest. No "ext" was given, and the type
  // is image/png.
  EXPECT_EQ(j, (json{{"count", 1}, {"images", {{{"data", "data:image/png;base64," + core::base64_encode("OK")}, {"name", "ok.png"}}}}, {"name", nullptr}}));
  EXPECT_EQ(testing::read_text(log / "script"), kScript);
  // Fixes the length of the expected text itself, so an edit to the literal above has to be made
  // knowingly here too.
  EXPECT_EQ(kScript.size(), 671u);
  const std::string args = testing::read_text(log / "args");
  // The work folder has a random name, so it is taken from the first recorded argument, the path
  // of in.pdf, and the other expectations are built from it.
  const std::string work = fs::path(args.substr(0, args.find('\n'))).parent_path().string();
  EXPECT_TRUE(fs::path(work).filename().string().starts_with("qyx_pdf_embed_")) << work;
  // The 1000 images asked for were cut to 500 before the limit reached the script.
  EXPECT_EQ(args, work + "/in.pdf\n" + work + "/out\n500\n");
  // The work folder is added after the existing value, so modules found through the caller's
  // PYTHONPATH keep their precedence.
  EXPECT_EQ(testing::read_text(log / "pythonpath"), "/first:" + work);
  EXPECT_EQ(leftovers(tmp), 0u);

  // An interpreter without the module fails with its error output.
  write_exec(bin / "py", "#!/bin/sh\necho \"ModuleNotFoundError: No module named 'fitz'\" >&2\nexit 1\n");
  r = post(api::pdf_images_within, {{"data", core::base64_encode(testing::make_pdf(1))}});
  EXPECT_EQ(r.status, 422);
  // The final line break of the error output is kept here, unlike in the pandoc messages.
  EXPECT_EQ(r.body, "PyMuPDF: ModuleNotFoundError: No module named 'fitz'\n");
  EXPECT_EQ(leftovers(tmp), 0u);
}

TEST(PlainFileName, RefusesPathsAndDots) {
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a\\b"}) EXPECT_FALSE(docs::plain_file_name(bad)) << bad;
  // The length is given so that the zero byte becomes part of the string; built from the literal
  // alone it would end after "a" and be accepted.
  EXPECT_FALSE(docs::plain_file_name(std::string("a\0b", 3)));
  // Dots are refused only when they make up the whole name as "." or ".."; inside a longer name
  // they are harmless to the path.
  for (const char* ok : {"img_1_5.png", "..png", "a..b"}) EXPECT_TRUE(docs::plain_file_name(ok)) << ok;
}

// Signal 0 delivers nothing and only tests whether the process exists. Polling is needed because a
// killed orphan still exists until it is reaped. The wait of 20 s is shorter than the 30 s sleep,
// so a child that was not killed cannot end by itself in time and pass.
bool gone_soon(pid_t pid) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (::kill(pid, 0) != 0) return true;
  return false;
}

TEST_F(Docs, ProgramsPastTheirLimitAreKilled) {
  pandoc_stub();
  home.env.set("STUB_SLEEP", "1");
  // Long enough for the stub to start its child even on a loaded machine; the child sleeps 30 s.
  api::DocLimits quick{2s, 300ms, 300ms};
  auto r = post(api::convert_docx_within, {{"name", "x"}, {"data", core::base64_encode("PK")}}, quick);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "pandoc: timeout");
  // The stub's own child went with its group.
  ASSERT_TRUE(fs::exists(log / "sleeper"));
  // stoi stops at the line break that `echo` wrote after the pid.
  const pid_t sleeper = std::stoi(testing::read_text(log / "sleeper"));
  EXPECT_TRUE(gone_soon(sleeper));
  EXPECT_EQ(leftovers(tmp), 0u);

  // `exec` turns the shell itself into the sleep, so these stubs have no child of their own,
  // unlike the pandoc stub above.
  const std::string sleeper_stub = "#!/bin/sh\nexec /bin/sleep 30\n";
  for (const char* p : {"pdftotext", "pdfinfo", "pdftoppm"}) write_exec(bin / p, sleeper_stub);
  write_exec(bin / "py", sleeper_stub);
  home.env.set("QYX_PYTHON", (bin / "py").string());
  const std::string pdf = testing::make_pdf(1);
  auto text = search::pdf_to_text(pdf, {}, 300ms);
  EXPECT_EQ(text.error(), "PDF: pdftotext timeout");
  auto pages = search::pdf_pages_to_png(pdf, 1, 1, {}, 300ms);
  EXPECT_EQ(pages.error(), "PDF pages: pdftoppm timeout");
  // The page count has no error text: running out of time gives the same empty result as any other
  // failure.
  EXPECT_EQ(docs::pdf_page_count(pdf, {}, 300ms), std::nullopt);
  EXPECT_EQ(leftovers(tmp), 0u);

  // The route: with every Poppler program past its limit, the rendering's failure is the answer.
  r = post(api::convert_pdf_within, {{"data", core::base64_encode(pdf)}}, quick);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "PDF pages: pdftoppm timeout");
  r = post(api::pdf_images_within, {{"data", core::base64_encode(pdf)}}, quick);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "PyMuPDF: timeout");
  EXPECT_EQ(leftovers(tmp), 0u);
}

TEST_F(Docs, WorkFoldersArePrivateAndNeverReuseAPlantedName) {
  // Names handed out in turn: the first two are taken by a planted folder and a planted link.
  fs::create_directories(tmp / "qyx_pdf_pages_a");
  // The link leads to a folder that exists. Code that merely made sure "a directory is there"
  // would accept it and work inside `bin`.
  fs::create_directory_symlink(home / "bin", tmp / "qyx_pdf_pages_b");
  int n = 0;
  // Returns "a", "b", "c" and so on. It captures `n` by reference, so setting `n` back to 0 starts
  // the sequence again for the file test.
  auto next = [&] { return std::string(1, static_cast<char>('a' + n++)); };
  auto dir = platform::make_private_dir(tmp, "qyx_pdf_pages_", next);
  ASSERT_TRUE(dir) << dir.error();
  // Two collisions lead to two more calls of `next`, and the third name is the first free one.
  EXPECT_EQ(*dir, tmp / "qyx_pdf_pages_c");
  struct stat st {};
  // lstat describes the entry itself; stat would follow a link and report the folder behind it.
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  n = 0;
  testing::write_text(tmp / "qyx_pdfinfo_a.pdf", "");
  // The target does not exist. Opening this name for writing in the ordinary way would follow the
  // link and create it, which the check for "target" below would reveal.
  fs::create_symlink(home / "log" / "target", tmp / "qyx_pdfinfo_b.pdf");
  auto file = platform::write_private_file(tmp, "qyx_pdfinfo_", ".pdf", "%PDF", next);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, tmp / "qyx_pdfinfo_c.pdf");
  EXPECT_FALSE(fs::exists(home / "log" / "target"));
  // The planted file must still be empty: neither opened for writing nor filled with "%PDF".
  EXPECT_EQ(testing::read_text(tmp / "qyx_pdfinfo_a.pdf"), "");

  // The real names carry a random part; the pages folder is 0700 while pdftoppm runs.
  write_exec(bin / "pdftoppm", "#!/bin/sh\nPATH=/usr/bin:/bin\nstat -c %a \"$(dirname \"${11}\")\" > " +
                                   (log / "mode").string() + "\nexit 1\n");
  // The stub reads the output path as ${11}; without the braces the shell would take $1 followed
  // by the digit 1. Its parent is the pages folder, whose mode is recorded while it exists, and
  // the exit status of 1 then makes the call fail.
  stubs_first();
  auto pages = search::pdf_pages_to_png("%PDF", 1, 1);
  EXPECT_FALSE(pages);
  EXPECT_EQ(testing::read_text(log / "mode"), "700\n");
  auto a = platform::make_private_work_dir("qyx_docx_");
  auto b = platform::make_private_work_dir("qyx_docx_");
  ASSERT_TRUE(a && b);
  // Two calls with the same prefix in one process must not share a folder, or two conversions at
  // once would mix their files.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), tmp);
  // The random part is 16 characters long and follows the prefix directly; leftovers() still
  // recognises such names by their "qyx_" start.
  EXPECT_EQ(a->filename().string().size(), std::string("qyx_docx_").size() + 16);
}

}  // namespace
}  // namespace qyx
