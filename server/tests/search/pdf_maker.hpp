// Small PDF documents made for tests: pages of Helvetica text (each page says "Page <n>" and
// the given words), or pages without any text layer, with a correct cross-reference table.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace qyx::testing {

// Builds a PDF in memory: objects are collected in number order, then written out while their byte
// offsets are noted for the cross-reference table. Objects 1 to 3 are the catalog, page tree and
// font; page i is object 4+2i and its content 5+2i, so the order of the pushes must match these
// numbers. words enters a PDF string as is and must hold no backslash or unbalanced parenthesis.
inline std::string make_pdf(int pages, const std::string& words = "hello pdf", bool with_text = true) {
  std::vector<std::string> objects;  // object i+1
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    const std::string content =
        with_text ? "BT /F1 18 Tf 20 100 Td (Page " + std::to_string(i + 1) + " " + words + ") Tj ET"
                  : "0 0 1 rg 10 10 100 100 re f";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // Entry 0 heads the list of free objects, hence one entry more than there are objects.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[32];
    // An entry must be exactly 20 bytes, blank and newline included, because readers find entries
    // by position.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace qyx::testing
