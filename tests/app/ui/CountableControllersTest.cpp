// The published count of the countable controllers: it follows the content and the filter, and only
// the dictionary controller announces an unchanged count.
#include "app/ui/CountableControllers.h"

#include <gtest/gtest.h>

#include <QStandardItemModel>

namespace {

struct Counted {
  std::vector<quint64> seen;
  void watch(ui::CountableArrayController& c) {
    QObject::connect(&c, &ui::CountableArrayController::countOfArrangedObjectsChanged,
                     [this](quint64 n) { seen.push_back(n); });
  }
};

void fill(QStandardItemModel& m, std::initializer_list<const char*> names) {
  for (const char* n : names) m.appendRow(new QStandardItem(n));
}

}  // namespace

TEST(CountableControllers, TheArrangedCountFollowsContentAndFilter) {
  QStandardItemModel content;
  fill(content, {"a1", "b1", "a2", "a3"});
  ui::CountableArrayController c;
  Counted counted;
  counted.watch(c);
  EXPECT_EQ(c.countOfArrangedObjects(), 0u);
  c.setSourceModel(&content);
  EXPECT_EQ(c.countOfArrangedObjects(), 4u);
  EXPECT_EQ(c.property("countOfArrangedObjects").toULongLong(), 4u);

  // A filter that hides some objects: the visible number after the rearrangement.
  c.setFilterRegularExpression(QRegularExpression("^a"));
  EXPECT_EQ(c.countOfArrangedObjects(), 3u);
  fill(content, {"a4", "b2"});
  EXPECT_EQ(c.countOfArrangedObjects(), 4u);
  content.removeRows(0, 1);
  EXPECT_EQ(c.countOfArrangedObjects(), 3u);
  c.sort(0, Qt::DescendingOrder);  // a new order, the same number: nothing announced
  EXPECT_EQ(counted.seen, (std::vector<quint64>{4, 3, 4, 3}));

  // Setting the same content again announces nothing; an empty content publishes 0.
  c.setSourceModel(&content);
  QStandardItemModel empty;
  c.setSourceModel(&empty);
  EXPECT_EQ(c.countOfArrangedObjects(), 0u);
  EXPECT_EQ(counted.seen.back(), 0u);
}

TEST(CountableControllers, TheDictionaryControllerAnnouncesEveryArranging) {
  QStandardItemModel entries;
  fill(entries, {"k1", "k2"});
  ui::CountableDictionaryController c;
  Counted counted;
  counted.watch(c);
  c.setSourceModel(&entries);
  EXPECT_EQ(c.countOfArrangedObjects(), 2u);
  size_t before = counted.seen.size();
  c.sort(0, Qt::DescendingOrder);
  EXPECT_GT(counted.seen.size(), before);  // announced although the count stayed 2
  EXPECT_EQ(c.countOfArrangedObjects(), 2u);
  c.setSourceModel(nullptr);
  EXPECT_EQ(c.countOfArrangedObjects(), 0u);
}
