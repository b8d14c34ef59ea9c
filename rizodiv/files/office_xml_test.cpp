#include "rizodiv/files/office_xml.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "rizodiv/files/office_test_archive.h"

namespace rizodiv::files {
namespace {

using testing::StringSource;

// Every token as one line: "<ns|local ns|local=value ...>", "</ns|local>", "'text'".
class tokenTrace final : public officeXmlHandler {
 public:
  bool start(const officeXmlElement& e) override {
    out += "<" + std::string(e.ns) + "|" + std::string(e.local);
    for (const auto& a : e.attributes) {
      out += " " + std::string(a.ns) + "|" + std::string(a.local) + "=" + std::string(a.value);
    }
    out += ">\n";
    return true;
  }
  bool end(std::string_view ns, std::string_view local) override {
    out += "</" + std::string(ns) + "|" + std::string(local) + ">\n";
    return true;
  }
  bool text(std::string_view text) override {
    out += "'" + std::string(text) + "'\n";
    return true;
  }

  std::string out;
};

struct Read {
  std::string tokens;
  std::string code;
  std::string msg;
};

Read readAll(const std::string& xml, size_t chunk = 4096) {
  StringSource src(xml, chunk);
  markupGuard guard(src);
  tokenTrace trace;
  auto done = readOfficeXml(*base::background(), guard, "unreadable part", trace);
  if (!done) return {trace.out, done.error().code, done.error().msg};
  return {trace.out, "", ""};
}

constexpr char kXmlNs[] = "http://www.w3.org/XML/1998/namespace";
constexpr char kXmlnsNs[] = "http://www.w3.org/2000/xmlns/";

// Which namespace an element or attribute is in decides whether a reader takes it,
// so every way a document can bind, rebind, unbind or misspell a prefix must come
// out as a namespace-aware XML parser gives it, and what such a parser refuses
// stays refused.
TEST(OfficeXmlTest, NamesResolveThroughTheNamespacesInScope) {
  const std::string xmlns = std::string(kXmlnsNs) + "|";
  struct Case {
    const char* what;
    std::string xml;
    std::string tokens;
  };
  const Case cases[] = {
      {"a prefix means its nearest binding, for as long as that element is open",
       R"(<a:r xmlns:a="urn:1"><a:x/><b xmlns:a="urn:2"><a:x/></b><a:x/></a:r>)",
       "<urn:1|r " + xmlns + "a=urn:1>\n<urn:1|x>\n</urn:1|x>\n<|b " + xmlns +
           "a=urn:2>\n<urn:2|x>\n</urn:2|x>\n</|b>\n<urn:1|x>\n</urn:1|x>\n</urn:1|r>\n"},
      {"the default namespace, and an empty one that undoes it",
       R"(<r xmlns="urn:d"><x/><y xmlns=""><z/></y><z/></r>)",
       "<urn:d|r " + xmlns + "xmlns=urn:d>\n<urn:d|x>\n</urn:d|x>\n<|y " + xmlns +
           "xmlns=>\n<|z>\n</|z>\n</|y>\n<urn:d|z>\n</urn:d|z>\n</urn:d|r>\n"},
      {"declarations come first; attributes take no default namespace",
       R"(<r a="1" xmlns="urn:d" q:b="2" xmlns:q="urn:q"/>)",
       "<urn:d|r " + xmlns + "xmlns=urn:d " + xmlns + "q=urn:q |a=1 urn:q|b=2>\n</urn:d|r>\n"},
      {"a prefix bound to nothing keeps its qualified name, in no namespace",
       R"(<r><p:x p:y="1" z="2"/></r>)", "<|r>\n<|p:x |p:y=1 |z=2>\n</|p:x>\n</|r>\n"},
      {"the xml prefix is always bound", R"(<r xml:space="preserve" xml:lang="en"/>)",
       "<|r " + std::string(kXmlNs) + "|space=preserve " + kXmlNs + "|lang=en>\n</|r>\n"},
      {"declarations a namespace-aware parser sets aside",
       R"(<r xmlns:e="" xmlns:xmlns="urn:x" xmlns:xml="urn:x" xmlns:n="http://www.w3.org/2000/xmlns/" xmlns:m="http://www.w3.org/XML/1998/namespace"><e:x/></r>)",
       "<|r>\n<|e:x>\n</|e:x>\n</|r>\n"},
      {"the xml prefix bound to its own namespace", R"(<r xmlns:xml="http://www.w3.org/XML/1998/namespace"/>)",
       "<|r>\n</|r>\n"},
      {"the default namespace cannot be the xml or xmlns one",
       R"(<r xmlns="http://www.w3.org/XML/1998/namespace"><s xmlns="http://www.w3.org/2000/xmlns/"/></r>)",
       "<|r>\n<|s>\n</|s>\n</|r>\n"},
      {"names with more than one colon", R"(<a:b:c xmlns:a="urn:a" a:d:e="1" a:f:="2"/>)",
       "<urn:a|b:c " + xmlns + "a=urn:a urn:a|d:e=1 urn:a|f:=2>\n</urn:a|b:c>\n"},
      {"a local part that is no name, or no prefix before the colon",
       R"(<a:1b xmlns:a="urn:a" xmlns="urn:d"><a:/><:x a:-y="1" :z="2"/></a:1b>)",
       "<urn:d|a:1b " + xmlns + "a=urn:a " + xmlns +
           "xmlns=urn:d>\n<urn:d|a:>\n</urn:d|a:>\n<urn:d|:x |a:-y=1 |:z=2>\n</urn:d|:x>\n"
           "</urn:d|a:1b>\n"},
      {"names and prefixes beyond ASCII; a local part that cannot start a name",
       "<\u00e9:x xmlns:\u00e9=\"urn:e\" xmlns=\"urn:d\"><a:\u00b7b xmlns:a=\"urn:a\"/></\u00e9:x>",
       "<urn:e|x " + xmlns + "\u00e9=urn:e " + xmlns + "xmlns=urn:d>\n<urn:d|a:\u00b7b " + xmlns +
           "a=urn:a>\n</urn:d|a:\u00b7b>\n</urn:e|x>\n"},
      {"white space in a value becomes spaces", "<r a=\"1\t2\n3\r\n4\"/>", "<|r |a=1 2 3 4>\n</|r>\n"},
      {"one attribute under two prefixes of one namespace",
       R"(<r xmlns:a="urn:1" xmlns:b="urn:1" a:x="1" b:x="2"/>)",
       "<|r " + xmlns + "a=urn:1 " + xmlns + "b=urn:1 urn:1|x=1 urn:1|x=2>\n</|r>\n"},
      {"a declaration's value is taken as written, references and all",
       R"(<a:r xmlns:a="urn:x&amp;y" b="&lt;&#38;"/>)",
       "<urn:x&#38;y|r " + xmlns + "a=urn:x&#38;y |b=<&>\n</urn:x&#38;y|r>\n"},
      {"a declaration defaulted by the document type binds its prefix",
       R"(<!DOCTYPE r [<!ATTLIST r xmlns:w CDATA #FIXED "urn:w">]><r><w:x/></r>)",
       "<|r " + xmlns + "w=urn:w>\n<urn:w|x>\n</urn:w|x>\n</|r>\n"},
      {"a value the document type declares a token has its spaces collapsed",
       R"(<!DOCTYPE r [<!ATTLIST r t NMTOKENS #IMPLIED>]><r t="  s   u "/>)", "<|r |t=s u>\n</|r>\n"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{4096}, size_t{3}}) {
      // The parser looks further ahead in a document type than reads of three bytes give it.
      if (chunk == 3 && c.xml.starts_with("<!DOCTYPE")) continue;
      Read got = readAll(c.xml, chunk);
      EXPECT_EQ(got.code, "") << c.what << ": " << got.msg;
      EXPECT_EQ(got.tokens, c.tokens) << c.what << ", reads of " << chunk;
    }
  }
}

TEST(OfficeXmlTest, WhatANamespaceAwareParserRefusesStaysRefused) {
  std::string attrs64;
  for (int i = 0; i < 64; ++i) attrs64 += " a" + std::to_string(i) + "=\"v\"";
  struct Case {
    const char* what;
    std::string xml;
    std::string code;
    std::string msg;
  };
  const Case cases[] = {
      {"one prefix declared twice", R"(<r xmlns:a="urn:1" xmlns:a="urn:2"/>)", "unreadable",
       "unreadable part"},
      {"the default namespace declared twice", R"(<r xmlns="urn:1" xmlns="urn:2"/>)", "unreadable",
       "unreadable part"},
      {"an attribute given twice", R"(<r a:x="1" a:x="2" xmlns:a="urn:1"/>)", "unreadable",
       "unreadable part"},
      {"a name after a second colon that cannot start a name",
       R"(<a:b:1 xmlns:a="urn:a"/>)", "unreadable", "unreadable part"},
      {"the same in an attribute name", R"(<r xmlns:a="urn:a" a:b:-c="1"/>)", "unreadable",
       "unreadable part"},
      {"declarations count as attributes", "<r xmlns=\"urn:d\"" + attrs64 + "/>", "unreadable",
       "An element in the Office file has too many attributes."},
      {"a reference to an undeclared entity in a value", R"(<r a="&e;"/>)", "unreadable",
       "unreadable part"},
      // A namespace fault in the bytes before a read fails is the part's own fault.
      {"an unbound prefix, then a text run past its limit",
       "<r><p:x/>" + std::string(3 << 20, 'x') + "</r>", "unreadable", "unreadable part"},
  };
  for (const Case& c : cases) {
    Read got = readAll(c.xml);
    EXPECT_EQ(got.code, c.code) << c.what;
    EXPECT_EQ(got.msg, c.msg) << c.what;
  }

  // A declaration that is set aside does not count.
  Read skipped = readAll("<r xmlns:e=\"\"" + attrs64 + "/>");
  EXPECT_EQ(skipped.code, "") << skipped.msg;
  // Without the namespace fault, the run past its limit is what refuses the part.
  Read long_run = readAll("<r><x/>" + std::string(3 << 20, 'x') + "</r>");
  EXPECT_EQ(long_run.code, "too_large");
}

}  // namespace
}  // namespace rizodiv::files
