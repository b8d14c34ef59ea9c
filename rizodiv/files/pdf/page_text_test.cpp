#include "rizodiv/files/pdf/page_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rizodiv/files/pdf/reader.h"
#include "rizodiv/files/pdf/testing/pdf_builder.h"

namespace rizodiv::files::pdf {
namespace {

using testing::pagesPdf;
using testing::PdfBuilder;

const std::string kFont =
    "<< /Type /Font /BaseFont /ABCDEF+Helvetica /FirstChar 65 /LastChar 66 /Widths [500 1000] >>";

std::unique_ptr<Reader> open(const std::string& doc) {
  auto r = NewReader(doc);
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*r);
}

TEST(PdfPageText, ContentPlacesEachCharacter) {
  auto r = open(pagesPdf(
      {"2 0 0 2 10 20 cm BT /F1 10 Tf 5 6 Td (AB) Tj [(A) -1000 (B)] TJ ET 1 2 3 4 re"}, kFont));
  Content c = pageContent(pageOf(*r, 1));
  ASSERT_EQ(c.Text.size(), 5u);
  struct Want {
    std::string s;
    double x, y, w;
  };
  // Size 10 under a scale of 2: each width counts twice; the -1000 in TJ moves 10 units.
  const Want want[] = {{"A", 20, 32, 10},
                       {"B", 30, 32, 20},
                       {"A", 50, 32, 10},
                       {"B", 80, 32, 20},
                       {"\n", 100, 32, 0}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(c.Text[i].S, want[i].s) << i;
    EXPECT_DOUBLE_EQ(c.Text[i].X, want[i].x) << i;
    EXPECT_DOUBLE_EQ(c.Text[i].Y, want[i].y) << i;
    EXPECT_DOUBLE_EQ(c.Text[i].W, want[i].w) << i;
    EXPECT_EQ(c.Text[i].Font, "Helvetica");
    EXPECT_DOUBLE_EQ(c.Text[i].FontSize, 20);
  }
  ASSERT_EQ(c.Rect.size(), 1u);
  EXPECT_DOUBLE_EQ(c.Rect[0].Max.X, 4);
  EXPECT_DOUBLE_EQ(c.Rect[0].Max.Y, 6);
}

TEST(PdfPageText, WrongOperandCountsFail) {
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"1 2 3 re", "bad re"},   {"1 Td", "bad Td"},        {"Tc", "bad g.Tc"},
      {"1 2 3 Tm", "bad g.Tm"}, {"Tj", "bad Tj operator"}, {"(a) (b) '", "bad ' operator"},
      {"Q", "bad Q"},           {"TJ", "bad TJ operator"}, {"1 2 Tz", "bad Tz"},
  };
  for (const Case& c : cases) {
    auto r = open(pagesPdf({c.content}, kFont));
    try {
      pageContent(pageOf(*r, 1));
      ADD_FAILURE() << c.content;
    } catch (const ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.content;
    }
  }
}

TEST(PdfPageText, PlainTextRowsAndColumns) {
  auto r = open(pagesPdf({"BT /F1 1 Tf 1 0 0 1 10 700 Tm (B) Tj 1 0 0 1 5 700.5 Tm (A) Tj "
                          "1 0 0 1 5 600 Tm (C) Tj ET",
                          "BT (x) Tj T* (y) ' ET"},
                         "<< /Encoding /WinAnsiEncoding >>"));
  auto text = GetPlainText(*r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "\nBAC\nx\ny");
  auto rows = GetTextByRow(pageOf(*r, 1));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]->Position, 700);
  EXPECT_EQ((*rows)[0]->Content[0].S, "A");
  EXPECT_EQ((*rows)[0]->Content[1].S, "B");
  EXPECT_EQ((*rows)[1]->Position, 600);
  auto cols = GetTextByColumn(pageOf(*r, 1));
  ASSERT_TRUE(cols);
  ASSERT_EQ(cols->size(), 2u);
  EXPECT_EQ((*cols)[0]->Position, 5);
  EXPECT_EQ((*cols)[0]->Content[0].S, "A");
  EXPECT_EQ((*cols)[0]->Content[1].S, "C");

  auto bad = open(pagesPdf({"BT (a) Tj TJ ET"}));
  auto e = GetPlainText(pageOf(*bad, 1));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "bad TJ operator");
}

TEST(PdfPageText, StyledRunsStayWithinFontAndLine) {
  auto r = open(pagesPdf(
      {"BT /F1 10 Tf 0 700 Td (AB) Tj 0 -20 Td (BA) Tj ET", "BT /F1 10 Tf (A) Tj ET"}, kFont));
  auto runs = GetStyledTexts(*r);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0].S, "AB");
  EXPECT_EQ((*runs)[1].S, "BA");
  EXPECT_EQ((*runs)[2].S, "A");
}

TEST(PdfPageText, OutlineStopsWhereItemsLeadBack) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R /Outlines 3 0 R >>");
  b.add("<< /Type /Pages /Kids [] /Count 0 >>");
  b.add("<< /First 4 0 R >>");
  b.add("<< /Title (One) /Next 5 0 R /First 6 0 R >>");
  b.add("<< /Title <FEFF0054> /Next 4 0 R >>");
  b.add("<< /Title (Child) /First 4 0 R >>");
  auto r = open(b.build());
  Outline o = outlineOf(*r);
  ASSERT_EQ(o.Child.size(), 2u);
  EXPECT_EQ(o.Child[0].Title, "One");
  EXPECT_EQ(o.Child[1].Title, "T");
  ASSERT_EQ(o.Child[0].Child.size(), 1u);
  EXPECT_EQ(o.Child[0].Child[0].Title, "Child");
  EXPECT_TRUE(o.Child[0].Child[0].Child.empty());
}

}  // namespace
}  // namespace rizodiv::files::pdf
