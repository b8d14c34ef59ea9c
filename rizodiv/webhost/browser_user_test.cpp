#include "rizodiv/webhost/browser_user.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rizodiv::webhost {
namespace {

// The store's list gives each certificate's nickname, blanks, and its trust; a
// nickname may hold blanks and commas of its own, and the header is no certificate.
TEST(CertificateListTest, ReadsEachNicknameAndItsTrust) {
  const std::string listing =
      "\n"
      "Certificate Nickname                                         Trust Attributes\n"
      "                                                             SSL,S/MIME,JAR/XPI\n"
      "\n"
      "The person's authority, for tests                            CT,C,C\n"
      "intermediate                                                 ,,   \n"
      "Distrusted CA                                                p,p,p\n"
      "person@example.com                                           u,u,u\n"
      "odd name CT,C,C\t  c,,\n"
      "no trust at all\n";
  const struct {
    std::string nickname, trust;
  } want[] = {
      {"The person's authority, for tests", "CT,C,C"},
      {"intermediate", ",,"},
      {"Distrusted CA", "p,p,p"},
      {"person@example.com", "u,u,u"},
      {"odd name CT,C,C", "c,,"},
  };
  const auto found = parseCertificateList(listing);
  ASSERT_EQ(found.size(), std::size(want));
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].nickname, want[i].nickname) << i;
    EXPECT_EQ(found[i].trust, want[i].trust) << i;
  }
}

}  // namespace
}  // namespace rizodiv::webhost
