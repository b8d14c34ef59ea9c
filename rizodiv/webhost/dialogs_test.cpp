#include "rizodiv/webhost/dialogs.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "testing/recorder_program.h"

namespace rizodiv::webhost {
namespace {

using testing_peers::RecorderProgram;
using Args = std::vector<std::string>;

TEST(HostDialogsTest, AQuestionAnswersYesOrNoFromTheProgram) {
  base::TempDir dir;
  RecorderProgram yes(dir.path(), "yes", "exit 0");
  RecorderProgram no(dir.path(), "no", "exit 1");
  RecorderProgram broken(dir.path(), "broken", "exit 5");
  MessageDialogOptions q{"question", "Share?", "Share the contact?", "No"};
  EXPECT_EQ(HostDialogs(yes.path(), true).messageDialog(q).value(), "Yes");
  EXPECT_EQ(HostDialogs(no.path(), true).messageDialog(q).value(), "No");
  EXPECT_FALSE(HostDialogs(broken.path(), true).messageDialog(q).has_value());
  EXPECT_EQ(HostDialogs(no.path(), true).messageDialog({"info", "t", "m", ""}).value(), "Ok");
  ASSERT_EQ(yes.calls().size(), 1u);
  EXPECT_EQ(yes.calls()[0].back(), "--text=Share the contact?");
}

TEST(HostDialogsTest, WithNoWayToAskEveryDialogIsAnErrorNeverAYes) {
  base::TempDir dir;
  RecorderProgram yes(dir.path(), "yes", "exit 0");
  HostDialogs none(yes.path(), /*canAsk=*/false);
  EXPECT_FALSE(none.messageDialog({"question", "t", "m", ""}).has_value());
  EXPECT_FALSE(none.openDirectoryDialog({}).has_value());
  EXPECT_FALSE(none.saveFileDialog({}).has_value());
  EXPECT_TRUE(yes.calls().empty());
}

// A desktop without zenity: every dialog answers one sentence that names what is
// missing, never the starter's error with its search path.
TEST(HostDialogsTest, AMissingDialogProgramIsSaidInOneSentence) {
  base::TempDir dir;
  for (const std::string& program : {dir.path() + "/zenity", std::string("no-such-dialog-program")}) {
    SCOPED_TRACE(program);
    HostDialogs dialogs(program, /*canAsk=*/true);
    const std::string want = "cannot ask: the dialog program " + program + " is not installed";
    auto question = dialogs.messageDialog({"question", "t", "m", ""});
    ASSERT_FALSE(question.has_value());
    EXPECT_EQ(question.error().message(), want);
    auto folder = dialogs.openDirectoryDialog({});
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message(), want);
  }
}

TEST(HostDialogsTest, FileDialogsAnswerPathsAndEmptyOnCancel) {
  base::TempDir dir;
  RecorderProgram picked(dir.path(), "picked", "printf '/home/a/My Folder\\n'");
  RecorderProgram cancelled(dir.path(), "cancelled", "exit 1");
  RecorderProgram many(dir.path(), "many", "printf '/a/1.txt\\n/a/2 two.txt\\n'");
  auto folder = HostDialogs(picked.path(), true).openDirectoryDialog({});
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  EXPECT_EQ(*folder, "/home/a/My Folder");
  EXPECT_EQ(HostDialogs(cancelled.path(), true).openDirectoryDialog({}).value(), "");
  EXPECT_EQ(HostDialogs(many.path(), true).openMultipleFilesDialog({}).value(),
            (Args{"/a/1.txt", "/a/2 two.txt"}));
  EXPECT_TRUE(HostDialogs(cancelled.path(), true).openMultipleFilesDialog({}).value().empty());
  // A relative start folder becomes absolute.
  HostDialogs(picked.path(), true).saveFileDialog({"rel/dir", "f.txt", "", {}}).value();
  ASSERT_EQ(picked.calls().size(), 2u);
  const Args call = picked.calls()[1];
  auto filename = std::find_if(call.begin(), call.end(),
                               [](const std::string& a) { return a.starts_with("--filename="); });
  ASSERT_NE(filename, call.end());
  EXPECT_TRUE(filename->starts_with("--filename=/")) << *filename;
  EXPECT_TRUE(filename->ends_with("/rel/dir/f.txt")) << *filename;
}

TEST(HostDialogsTest, ATextWithANulIsRefusedBeforeAnythingRuns) {
  base::TempDir dir;
  RecorderProgram yes(dir.path(), "yes", "exit 0");
  HostDialogs d(yes.path(), true);
  EXPECT_FALSE(d.messageDialog({"question", std::string("a\0b", 3), "m", ""}).has_value());
  EXPECT_TRUE(yes.calls().empty());
}

}  // namespace
}  // namespace rizodiv::webhost
