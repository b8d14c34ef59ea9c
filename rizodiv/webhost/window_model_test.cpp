#include "rizodiv/webhost/window_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace rizodiv::webhost {
namespace {

using W = WindowState;
using Step = std::function<std::optional<W>(WindowModel&)>;

const Step kNav = [](WindowModel& m) { return m.navigationCompleted(); };
const Step kShow = [](WindowModel& m) { return m.show(); };
const Step kHide = [](WindowModel& m) { return m.hide(); };
const Step kUnmin = [](WindowModel& m) { return m.unminimise(); };
const Step kMax = [](WindowModel& m) { return m.maximise(); };
const Step kMin = [](WindowModel& m) { return m.minimise(); };
const Step kToggle = [](WindowModel& m) { return m.toggleMaximise(); };
const Step kFull = [](WindowModel& m) { return m.fullscreen(); };
const Step kUnfull = [](WindowModel& m) { return m.unfullscreen(); };

struct Scenario {
  const char* name;
  WindowStartState start;
  std::vector<std::pair<Step, std::optional<W>>> steps;
};

TEST(WindowModelTest, Scenarios) {
  const std::optional<W> none;
  const Scenario scenarios[] = {
      {"first navigation shows maximised, reloads change nothing",
       WindowStartState::Maximised,
       {{kNav, W::Maximised}, {kNav, none}, {kNav, none}}},
      {"before the first navigation maximise and minimise only move the start state",
       WindowStartState::Normal,
       {{kMax, none}, {kMin, none}, {kMax, none}, {kNav, W::Maximised}}},
      {"a minimised start shows minimised on navigation",
       WindowStartState::Normal,
       {{kMin, none}, {kNav, W::Minimised}}},
      {"a show before the page loaded shows once; a minimised start restores there",
       WindowStartState::Normal,
       {{kMin, none}, {kShow, W::Normal}, {kNav, none}}},
      {"hide minimises and show brings back the state before",
       WindowStartState::Maximised,
       {{kNav, W::Maximised}, {kHide, W::Minimised}, {kShow, W::Maximised}}},
      {"bring to front after hide: unminimise restores, show keeps it",
       WindowStartState::Maximised,
       {{kNav, W::Maximised},
        {kHide, W::Minimised},
        {kUnmin, W::Maximised},
        {kShow, W::Maximised}}},
      {"unminimise leaves a window that is not minimised as it is",
       WindowStartState::Maximised,
       {{kNav, W::Maximised}, {kUnmin, none}, {kShow, W::Maximised}}},
      {"unminimise of a normal window changes nothing either",
       WindowStartState::Normal,
       {{kNav, W::Normal}, {kUnmin, none}}},
      {"full screen ignores restore and maximise and comes back to the state before",
       WindowStartState::Maximised,
       {{kNav, W::Maximised},
        {kFull, W::Fullscreen},
        {kUnmin, none},
        {kMax, none},
        {kToggle, none},
        {kUnfull, W::Maximised},
        {kUnfull, none}}},
      {"toggle only after the first navigation",
       WindowStartState::Normal,
       {{kToggle, none}, {kNav, W::Normal}, {kToggle, W::Maximised}, {kToggle, W::Normal}}},
      {"hide before the first show changes nothing the browser sees",
       WindowStartState::Maximised,
       {{kHide, none}, {kNav, W::Maximised}}},
  };
  for (const auto& s : scenarios) {
    WindowModel model(s.start);
    int i = 0;
    for (const auto& [step, expected] : s.steps) {
      EXPECT_EQ(step(model), expected) << s.name << ", step " << i;
      ++i;
    }
  }
}

TEST(WindowModelTest, TracksHiddenAndWhatThePersonDid) {
  WindowModel model(WindowStartState::Maximised);
  EXPECT_FALSE(model.shown());
  model.navigationCompleted();
  EXPECT_TRUE(model.shown());
  model.hide();
  EXPECT_TRUE(model.hidden());
  model.observed(W::Normal);  // the person restored it from the task bar
  EXPECT_FALSE(model.hidden());
  EXPECT_EQ(model.hide(), W::Minimised);
  EXPECT_EQ(model.show(), W::Normal);
}

TEST(WindowModelTest, BrowserNamesRoundTrip) {
  for (W w : {W::Normal, W::Maximised, W::Minimised, W::Fullscreen}) {
    EXPECT_EQ(windowStateFromBrowser(browserWindowState(w)), w);
  }
  EXPECT_EQ(windowStateFromBrowser("sideways"), W::Normal);
}

}  // namespace
}  // namespace rizodiv::webhost
