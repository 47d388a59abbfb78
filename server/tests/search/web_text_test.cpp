// HTML to text, the charset reading of answers, and PDF text and page images with the real
// pdftotext and pdftoppm.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "search/html_text.hpp"
#include "search/http_text.hpp"
#include "search/pdf_convert.hpp"
#include "tests/fixtures/pdf_maker.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::search {
namespace {

namespace fs = std::filesystem;
using testing::make_pdf;
using testing::ScopedEnv;
using testing::TempDir;

TEST(HtmlText, StripsTagsDecodesEntitiesAndDropsBlankLines) {
  EXPECT_EQ(decode_html_entities("<html>\n<body>\n  <p>Tom &amp; Jerry &lt;3&gt;</p>\n\n"
                                 "<p>&quot;q&quot; &#39;s&#39;&nbsp;x</p>\r\n \n</body></html>"),
            "Tom & Jerry <3>\n\"q\" 's' x\n");
  // Tags become nothing, each ">" a blank; entities are decoded in turn, so "&amp;lt;" ends as "<".
  EXPECT_EQ(decode_html_entities("a<b>c"), "a c\n");
  // The blank that stands for ">" joins the two around it, so three come out: runs of blanks
  // inside a line are kept.
  EXPECT_EQ(decode_html_entities("x > y"), "x   y\n");
  EXPECT_EQ(decode_html_entities("&amp;lt;"), "<\n");
  // With no closing ">" the tag runs to the end of the input and takes its text with it; the blank
  // before it is trimmed.
  EXPECT_EQ(decode_html_entities("open <tag without end"), "open\n");
  EXPECT_EQ(decode_html_entities(""), "");
  // U+00A0 counts as a blank here, so input of blanks alone gives an empty string and not a lone
  // newline.
  EXPECT_EQ(decode_html_entities("\u00a0 \n\t"), "");
}

TEST(HttpText, ReadsTheCharsetTheContentTypeNames) {
  // The value comes back without its quotes and in lower case; in the next case it ends at the
  // ";".
  EXPECT_EQ(content_type_charset("text/html; charset=\"Windows-1251\""), "windows-1251");
  EXPECT_EQ(content_type_charset("text/html;charset=utf-8; q=1"), "utf-8");
  EXPECT_EQ(content_type_charset("text/html"), "");
  // "mycharset" merely ends in the word: the parameter's whole name has to match.
  EXPECT_EQ(content_type_charset("text/mycharset=x"), "");
  EXPECT_EQ(response_text("\xcf\xf0\xe8\xe2\xe5\xf2", "text/plain; charset=windows-1251"), "Привет");
  // With no charset named, the bytes are read as UTF-8, where 0xff cannot occur; the unknown
  // charset name below falls back to the same reading and gives no error.
  EXPECT_EQ(response_text("ok \xff", "text/plain"), "ok \xef\xbf\xbd");
  EXPECT_EQ(response_text("ok \xff", "text/plain; charset=no-such-set"), "ok \xef\xbf\xbd");
  // A byte that is no character of the charset stands as U+FFFD; the rest is read on.
  EXPECT_EQ(response_text("a\x98z", "text/plain; charset=windows-1251"), "a\xef\xbf\xbdz");
}

// No file or folder of this process's PDF calls is left in the temporary folder.
std::size_t pdf_temporaries(const fs::path& tmp) {
  std::size_t n = 0;
  // starts_with gives a bool, added as 0 or 1; folders count as well as files, but only at the top
  // level.
  for (const auto& e : fs::directory_iterator(tmp)) n += e.path().filename().string().starts_with("qyx_pdf_");
  return n;
}

// TMPDIR points to a folder of the test's own, so the counts see nothing that other processes
// leave. tmp stands before tmpdir because the initializer takes its path, and so the folder is
// destroyed last.
struct Pdf : ::testing::Test {
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
};

TEST_F(Pdf, TextOfATextPdfAndTheScanError) {
  auto text = pdf_to_text(make_pdf(2, "lorem ipsum"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("Page 1 lorem ipsum"), std::string::npos) << *text;
  EXPECT_NE(text->find("Page 2 lorem ipsum"), std::string::npos) << *text;

  auto scan = pdf_to_text(make_pdf(1, "", false));
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error(), "PDF: текст не извлечён (возможно, скан/изображения). Нужен OCR/vision по страницам.");

  auto broken = pdf_to_text("not a pdf at all");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("PDF: pdftotext exit exit code: ")) << broken.error();
  EXPECT_EQ(pdf_temporaries(tmp.path()), 0u);
}

TEST_F(Pdf, MissingProgramsAreNamedAndNothingIsLeft) {
  // An empty folder is the whole PATH, so neither program can be found; the system's own words
  // inside the parentheses are left open by checking the message's two ends.
  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  auto text = pdf_to_text(make_pdf(1));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("PDF: pdftotext не найден (")) << text.error();
  EXPECT_TRUE(text.error().ends_with("). Установите Poppler или обработайте PDF как изображения.")) << text.error();
  auto pages = pdf_pages_to_png(make_pdf(1), 1, 1);
  ASSERT_FALSE(pages);
  EXPECT_TRUE(pages.error().starts_with("PDF pages: pdftoppm не найден (")) << pages.error();
  EXPECT_EQ(pdf_temporaries(tmp.path()), 0u);
}

TEST_F(Pdf, PagesComeBackInPageOrder) {
  const std::string pdf = make_pdf(11);
  // Twelve pages are asked of an eleven-page file: the count is an upper limit, and running past
  // the end is no error.
  auto all = pdf_pages_to_png(pdf, 1, 12);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 11u);
  for (const std::string& png : *all) EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));

  // Pages 9 and 10 come as page-09.png and page-10.png: the order is numeric.
  auto two = pdf_pages_to_png(pdf, 9, 2);
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  // Pages count from 1 and the vector from 0, so page 9 of the short call must equal element 8 of
  // the full one, byte for byte.
  EXPECT_EQ((*two)[0], (*all)[8]);
  EXPECT_EQ((*two)[1], (*all)[9]);
  // Count 0 renders the first page only.
  auto one = pdf_pages_to_png(pdf, 1, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  auto broken = pdf_pages_to_png("not a pdf", 1, 1);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("PDF pages: pdftoppm exit exit code: ")) << broken.error();
  EXPECT_EQ(pdf_temporaries(tmp.path()), 0u);

  // The leading zero does not make the number octal. A name without a number gives 0, which no
  // page has, since pages count from 1.
  EXPECT_EQ(pdf_page_number("page-09.png"), 9u);
  EXPECT_EQ(pdf_page_number("pagepage--12.png.png"), 12u);
  EXPECT_EQ(pdf_page_number("page-x.png"), 0u);
}

TEST_F(Pdf, ConcurrentCallsNeverShareTemporaries) {
  const std::string pdf = make_pdf(1, "same moment");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      if (auto t = pdf_to_text(pdf); t && t->find("same moment") != std::string::npos) ++ok;
    });
  // Joined before ok and the folder are looked at: a call still running could have its temporaries
  // in place, and the threads hold references to pdf and ok.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(pdf_temporaries(tmp.path()), 0u);
}

}  // namespace
}  // namespace qyx::search
