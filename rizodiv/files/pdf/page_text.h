// Page-text operations on top of the content interpreter: positioned text,
// plain text, text by rows or columns, styled runs, and the outline. The PDF
// child does not use them; they round out the reader's API.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rizodiv/files/pdf/font.h"

namespace rizodiv::files::pdf {

class Reader;

struct Text {
  std::string Font;
  double FontSize = 0, X = 0, Y = 0, W = 0;
  std::string S;
};
struct Point {
  double X = 0, Y = 0;
};
struct Rect {
  Point Min, Max;
};
struct Content {
  std::vector<pdf::Text> Text;
  std::vector<pdf::Rect> Rect;
};
struct Row {
  int64_t Position = 0;
  std::vector<pdf::Text> Content;
};
struct Column {
  int64_t Position = 0;
  std::vector<pdf::Text> Content;
};
using Rows = std::vector<std::shared_ptr<Row>>;
using Columns = std::vector<std::shared_ptr<Column>>;
struct Outline {
  std::string Title;
  std::vector<Outline> Child;
};

// Every shown character with its font, size and position, and every rectangle.
// Raises ParseError on malformed content or a wrong operand count.
Content pageContent(const Page& p);

using FontMap = std::map<std::string, Font>;
// The page's strings in content order, a line feed at each "BT" and "T*".
// `fonts` defaults to the page's own; failures become the error.
base::Result<std::string> GetPlainText(const Page& p, FontMap* fonts = nullptr);
// Every page's plain text, one font map for the whole document.
base::Result<std::string> GetPlainText(const Reader& r);

using TextBlockWalker =
    std::function<void(const TextEncoding& enc, double x, double y, const std::string& raw)>;
// Raises ParseError on malformed content.
void walkTextBlocks(const Page& p, const TextBlockWalker& walker);
base::Result<Rows> GetTextByRow(const Page& p);
base::Result<Columns> GetTextByColumn(const Page& p);

// Runs of text in the same font, size and line, page by page.
base::Result<std::vector<pdf::Text>> GetStyledTexts(const Reader& r);

pdf::Outline outlineOf(const Reader& r);

}  // namespace rizodiv::files::pdf
