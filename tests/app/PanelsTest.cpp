// Alerts and open panels from option dictionaries, and the Qt message box they become.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "AppFixture.h"
#include "app/desktop/QtPanels.h"

using namespace WENDRO_NSObjectOpenSave;
using zelo::Value;

// Within "buttons" the tag decides the order: QUIT at -1000 comes before Cancel at 0. Titles from
// "buttonTitles" take 1000 plus their index, so Other gets 1001. With both keys present nothing is
// sorted across them: A at 1000 stays ahead of B at 7. A value of the wrong kind adds no button
// and raises no error.
TEST(AlertOptions, ButtonsComeInTheOrderOfTheirTagsOrOfTheirTitles) {
  struct Case {
    const char* name;
    Value::Dict options;
    std::vector<std::pair<std::string, int64_t>> buttons;
  };
  const Case cases[] = {
      {"tags ascending", {{"buttons", Value(Value::Dict{{"Cancel", Value(0)}, {"QUIT", Value(-1000)}})}},
       {{"QUIT", -1000}, {"Cancel", 0}}},
      {"titles count from 1000", {{"buttonTitles", Value(Value::Array{Value("OK"), Value("Other")})}},
       {{"OK", 1000}, {"Other", 1001}}},
      {"both: the dictionary's order", {{"buttons", Value(Value::Dict{{"B", Value(7)}})},
                                        {"buttonTitles", Value(Value::Array{Value("A")})}},
       {{"A", 1000}, {"B", 7}}},
      {"wrong kinds are ignored", {{"buttons", Value("OK")}, {"buttonTitles", Value(3)}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(alertContentFromOptions(c.options).buttons, c.buttons);
  }
  // A null object under "messageText" reads as an empty string, just as a missing text would, and
  // doesn't disturb the options beside it.
  auto a = alertContentFromOptions({{"messageText", Value()}, {"informativeText", Value("i")}, {"alertStyle", Value(2)}});
  EXPECT_EQ(a.messageText, "");
  EXPECT_EQ(a.informativeText, "i");
  EXPECT_EQ(a.alertStyle, NSAlertStyleCritical);
}

TEST(OpenPanelOptions, DefaultsAndOptionsOfTheRightKind) {
  auto p = openPanelContentFromOptions({});
  EXPECT_TRUE(p.canChooseFiles && p.canChooseDirectories && p.canCreateDirectories);
  EXPECT_FALSE(p.allowsMultipleSelection);
  p = openPanelContentFromOptions({{"canChooseDirectories", Value(false)},
                                {"allowedFileTypes", Value(Value::Array{Value("icc"), Value("icm")})},
                                {"directoryURL", Value()},
                                {"title", Value("T")},
                                {"prompt", Value("Select")}});
  EXPECT_FALSE(p.canChooseDirectories);
  EXPECT_EQ(p.allowedFileTypes, (std::vector<std::string>{"icc", "icm"}));
  EXPECT_FALSE(p.directoryPath);  // a null object opens where the desktop would
  EXPECT_EQ(p.title, "T");
  EXPECT_EQ(p.prompt, "Select");
  EXPECT_FALSE(openPanelContentFromOptions({{"prompt", Value("")}}).prompt);  // an empty title keeps the panel's own
  // The URL becomes a plain path: the scheme goes, %20 turns into a space and the trailing slash
  // stays.
  EXPECT_EQ(openPanelContentFromOptions({{"directoryURL", Value("file:///tmp/a%20b/")}}).directoryPath, "/tmp/a b/");
}

// Runs the whole way from options to answer: the alert is requested, its box found among Qt's
// windows, the default button clicked and the tag received in the callback.
TEST(QtAlert, TheFirstButtonIsTheDefaultAndAnswersItsTag) {
  testApplication();
  dispatch::setClock(nullptr);
  zelo_qt::installPresenters();
  // Optional because 0 is a valid tag, so no number could stand for "not answered yet".
  std::optional<int64_t> answer;
  alertPanelWithOptions({{"messageText", Value("Really?")}, {"buttonTitles", Value(Value::Array{Value("OK"), Value("No")})}},
                        nullptr, [&](const AlertContent&, int64_t r) { answer = r; });
  // QPointer turns null if the box is destroyed meanwhile, which keeps the final delete from
  // freeing it twice.
  QPointer<QMessageBox> box;
  // Showing the box may need both loops, so each pass of the main queue also lets Qt handle its
  // events.
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] {
    QApplication::processEvents();
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
    return box != nullptr;
  }));
  EXPECT_EQ(box->text(), "Really?");
  EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
  ASSERT_TRUE(box->defaultButton());
  EXPECT_EQ(box->defaultButton()->text(), "OK");
  box->defaultButton()->click();
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] {
    QApplication::processEvents();
    return answer.has_value();
  }));
  EXPECT_EQ(*answer, 1000);
  setPresenter(nullptr);
  // Not left for the exit: Qt 6.8's offscreen platform crashes then under a window still there.
  delete box.data();
}

TEST(QtAlert, OnAWindowItIsASheetOfThatWindow) {
  testApplication();
  QWidget window;
  AlertContent content;
  content.buttons = {{"QUIT", -1000}, {"Cancel", 0}};
  // Declared after window so that it is destroyed first and leaves its parent's child list. In the
  // other order window would delete the box and this pointer would delete it again.
  std::unique_ptr<QMessageBox> box(zelo_qt::makeMessageBox(content, &window));
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->parentWidget(), &window);
  ASSERT_EQ(box->buttons().size(), 2);
  EXPECT_EQ(box->defaultButton()->text(), "QUIT");
  // The tag travels on the button itself as a dynamic property, read as 64 bits like the tags in
  // AlertContent.
  EXPECT_EQ(box->defaultButton()->property("zeloTag").toLongLong(), -1000);
}

TEST(QtOpenPanel, ASheetOfItsWindowUnlessThatWindowAlreadyShowsOne) {
  testApplication();
  auto presenter = zelo_qt::makePanelPresenter();
  QWidget window;
  window.show();
  auto panelNow = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
    for (QWidget* w : QApplication::allWidgets())
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
    // The cast gives this return the same type as the others, which the lambda's deduced return
    // type requires.
    return static_cast<QFileDialog*>(nullptr);
  };
  OpenPanelContent content;
  content.prompt = "Select";
  std::optional<int64_t> answer;
  auto reply = [&](int64_t r, const std::vector<std::string>&) { answer = r; };

  presenter->showOpenPanel(content, &window, reply);
  // Looked up without running events first, so the panel must be visible by the time showOpenPanel
  // returns.
  QFileDialog* sheet = panelNow();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->parentWidget(), &window);
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->labelText(QFileDialog::Accept), "Select");  // the confirming button's title

  // With that sheet still open, the next panel runs on its own, application-modal.
  presenter->showOpenPanel(content, &window, reply);
  QPointer<QFileDialog> modal;
  // The sheet is still visible and also a top-level window, so it has to be excluded by address.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible() && d != sheet) modal = d;
  ASSERT_TRUE(modal);
  EXPECT_EQ(modal->parentWidget(), nullptr);
  EXPECT_EQ(modal->windowModality(), Qt::ApplicationModal);
  modal->reject();
  sheet->reject();
  QCoreApplication::processEvents();
  // Both panels write to the same answer, so this sees whichever reply came last.
  EXPECT_EQ(answer, NSModalResponseCancel);
  // This panel has no parent to delete it, whereas the sheet goes with window at the latest.
  delete modal.data();  // see above
}
