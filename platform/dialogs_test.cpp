#include "platform/dialogs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "testing/recorder_program.h"

namespace platform {
namespace {

using testing_peers::RecorderProgram;

using base::ScopedEnv;
using Args = std::vector<std::string>;

TEST(DefaultExtensionTest, FirstPatternOfTheFirstFilterWithoutItsStar) {
  EXPECT_EQ(defaultExtension({{"Tables", "*.csv;*.txt"}, {"All", "*.*"}}), ".csv");
  EXPECT_EQ(defaultExtension({{"Text", "*.txt"}}), ".txt");
  EXPECT_EQ(defaultExtension({{"Odd", "**.log"}}), "*.log");
  EXPECT_EQ(defaultExtension({}), "");
}

TEST(MessageDialogArgumentsTest, TypeAndDefaultButtonPickTheBox) {
  struct Case {
    const char* type;
    const char* defaultButton;
    Args kindArgs;
  } cases[] = {
      {"question",
       " No ",
       {"--question", "--ok-label=Yes", "--cancel-label=No", "--default-cancel"}},
      {"question", "NO", {"--question", "--ok-label=Yes", "--cancel-label=No", "--default-cancel"}},
      {"question", "Yes", {"--question", "--ok-label=Yes", "--cancel-label=No"}},
      {"question", "", {"--question", "--ok-label=Yes", "--cancel-label=No"}},
      {"info", "No", {"--info"}},
      {"warning", "", {"--warning"}},
      {"error", "", {"--error"}},
      {"other", "", {"--info", "--icon-name="}},
  };
  for (const auto& c : cases) {
    Args want = {"zenity"};
    want.insert(want.end(), c.kindArgs.begin(), c.kindArgs.end());
    want.insert(want.end(), {"--no-markup", "--title=T", "--text=<b>--help</b>"});
    EXPECT_EQ(messageDialogArguments("zenity", {c.type, "T", "<b>--help</b>", c.defaultButton}),
              want)
        << c.type << " " << c.defaultButton;
  }
}

TEST(FileDialogArgumentsTest, StartFolderNameAndFilters) {
  FileDialogOptions o{"/home/a/Downloads", "report", "Save", {{"Tables", "*.csv;*.txt"}}};
  EXPECT_EQ(
      fileDialogArguments("z", FileDialogKind::Save, o),
      (Args{"z", "--file-selection", "--title=Save", "--save", "--confirm-overwrite",
            "--filename=/home/a/Downloads/report.csv", "--file-filter=Tables | *.csv *.txt"}));
  EXPECT_EQ(fileDialogArguments("z", FileDialogKind::Folder, o),
            (Args{"z", "--file-selection", "--title=Save", "--directory",
                  "--filename=/home/a/Downloads/"}));
  EXPECT_EQ(fileDialogArguments("z", FileDialogKind::Open, FileDialogOptions{}),
            (Args{"z", "--file-selection"}));
}

TEST(DialogsTest, ZenityAsksForOneFolderUnderTheGivenTitle) {
  base::TempDir tmp;
  RecorderProgram zenity(tmp.path(), "zenity", "printf '/home/u/My Folder\\n'");
  auto chosen = ZenityDialogs(zenity.path()).chooseFolder("Alege un folder");
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
  EXPECT_EQ(*chosen, "/home/u/My Folder");
  EXPECT_EQ(zenity.calls(), (std::vector<std::vector<std::string>>{
                                {"--file-selection", "--directory", "--title=Alege un folder"}}));
}

TEST(DialogsTest, ZenityOutcomes) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> want;  // nullopt: an error
  };
  const Case cases[] = {
      {"cancel", "exit 1", ""},
      {"only the final line feed is dropped", "printf '/data/trailing \\n'", "/data/trailing "},
      {"dialog failure", "echo 'cannot open display' >&2; exit 255", std::nullopt},
      {"timeout status", "exit 5", std::nullopt},
      {"killed", "kill -9 $$", std::nullopt},
  };
  for (const Case& c : cases) {
    base::TempDir tmp;
    RecorderProgram zenity(tmp.path(), "zenity", c.script);
    auto chosen = ZenityDialogs(zenity.path()).chooseFolder("t");
    if (c.want) {
      ASSERT_TRUE(chosen.has_value()) << c.name << ": " << chosen.error().message();
      EXPECT_EQ(*chosen, *c.want) << c.name;
    } else {
      EXPECT_FALSE(chosen.has_value()) << c.name << ": chose " << *chosen;
    }
  }
}

TEST(DialogsTest, QuestionWithOwnButtonsAnswersThePressedLabel) {
  for (const auto& [script, want] : std::vector<std::pair<std::string, std::string>>{
           {"exit 0", "Allow once"}, {"exit 1", "Decline"}}) {
    base::TempDir tmp;
    RecorderProgram zenity(tmp.path(), "zenity", script);
    MessageDialogOptions o{"question", "T", "M", "Decline"};
    o.okLabel = "Allow once";
    o.cancelLabel = "Decline";
    auto answer = ZenityDialogs(zenity.path()).messageDialog(o);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, want);
    EXPECT_EQ(zenity.calls(),
              (std::vector<std::vector<std::string>>{
                  {"--question", "--ok-label=Allow once", "--cancel-label=Decline",
                   "--default-cancel", "--no-markup", "--title=T", "--text=M"}}));
  }
}

TEST(DialogsTest, AnExtraButtonOfAQuestionAnswersItsLabel) {
  for (const auto& [script, want] : std::vector<std::pair<std::string, std::string>>{
           {"exit 0", "Once"},
           {"printf 'For ten minutes\\n'; exit 1", "For ten minutes"},
           {"exit 1", "Deny"},
           // Only a label that was offered counts as a choice.
           {"printf 'Something else\\n'; exit 1", "Deny"}}) {
    base::TempDir tmp;
    RecorderProgram zenity(tmp.path(), "zenity", script);
    MessageDialogOptions o{"question", "T", "M", "No"};
    o.okLabel = "Once";
    o.cancelLabel = "Deny";
    o.extraButtons = {"For ten minutes"};
    auto answer = ZenityDialogs(zenity.path()).messageDialog(o);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, want) << script;
    EXPECT_EQ(zenity.calls(),
              (std::vector<std::vector<std::string>>{
                  {"--question", "--ok-label=Once", "--cancel-label=Deny",
                   "--extra-button=For ten minutes", "--default-cancel", "--no-markup",
                   "--title=T", "--text=M"}}));
  }
}

TEST(DialogsTest, MissingZenityIsAnErrorNotAChoice) {
  base::TempDir tmp;
  EXPECT_FALSE(ZenityDialogs(tmp.join("zenity")).chooseFolder("t").has_value());
}

TEST(DialogsTest, WithoutADisplayEveryQuestionIsAnError) {
  EXPECT_FALSE(NoDialogs().chooseFolder("t").has_value());

  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", "");
  EXPECT_FALSE(desktopDialogs()->chooseFolder("t").has_value());
}

// A dialog's toolkit that finds no session bus launches one (and the keyring and
// accessibility daemons with it) that outlives the program: where the login has
// none, the dialog is handed an address that reaches nothing.
TEST(DialogsTest, ADialogLaunchesNoBusWhereTheLoginHasNone) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::string seen;
  };
  const Case cases[] = {
      {"no address", std::nullopt, "disabled:"},
      {"an address that launches a bus", "autolaunch:", "disabled:"},
      {"a bus", "unix:path=/run/user/1000/bus", "unix:path=/run/user/1000/bus"},
  };
  for (const Case& c : cases) {
    base::TempDir tmp;
    // Nor a bus socket in the runtime folder.
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path());
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.address);
    const std::string seen = tmp.join("seen");
    RecorderProgram zenity(tmp.path(), "zenity",
                           "printf '%s\\n' \"${DBUS_SESSION_BUS_ADDRESS-unset}\" >> '" + seen + "'");
    ASSERT_TRUE(ZenityDialogs(zenity.path()).messageDialog({"info", "T", "M", ""}).has_value());
    auto box = ZenityDialogs(zenity.path()).startMessageDialog({"warning", "T", "M", ""});
    ASSERT_TRUE(box.has_value()) << box.error().message();
    EXPECT_EQ(box->wait().code, 0);
    EXPECT_EQ(base::fileContents(seen), c.seen + "\n" + c.seen + "\n") << c.name;
    EXPECT_EQ(zenity.calls().back(),
              (Args{"--warning", "--no-markup", "--title=T", "--text=M"}))
        << c.name;
  }
}

TEST(EnvSetTest, OnlyASetNonEmptyValueCounts) {
  constexpr char kName[] = "RIZODIV_ENV_SET_TEST";
  struct Case {
    std::optional<std::string> value;
    bool set;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{"", false}, Case{" ", true},
                        Case{"0", true}}) {
    ScopedEnv env(kName, c.value);
    EXPECT_EQ(envSet(kName), c.set) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

}  // namespace
}  // namespace platform
