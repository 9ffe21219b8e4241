// The view walk by kind and the file thumbnail.
#include "app/ui/ViewExtensions.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "tests/app/ui/UiFixture.h"

namespace {

TEST(ViewExtensions, WalkVisitsChildrenBeforeDescentsAndStops) {
  testApp();
  QWidget root;
  auto* a = new QWidget(&root);
  a->setObjectName("a");
  auto* deep = new QLabel("deep", a);
  deep->setObjectName("deep");
  auto* b = new QLabel("b", &root);
  b->setObjectName("b");
  auto* c = new QLabel("c", b);
  c->setObjectName("c");
  new QPushButton("not a label", &root);

  QStringList order;
  WENDRO_Extras_NSView::enumerateSubviewsOfKind<QLabel>(&root, [&](QLabel* l, bool&) { order << l->objectName(); });
  EXPECT_EQ(order, (QStringList{"b", "deep", "c"}));

  // Stopping at a view several levels down calls the block once.
  int calls = 0;
  QWidget top;
  auto* mid = new QWidget(&top);
  new QLabel("x", new QWidget(mid));
  WENDRO_Extras_NSView::enumerateSubviewsOfKind<QLabel>(&top, [&](QLabel*, bool& stop) {
    ++calls;
    stop = true;
  });
  EXPECT_EQ(calls, 1);
  // The root itself is never passed.
  QLabel alone;
  WENDRO_Extras_NSView::enumerateSubviewsOfKind<QLabel>(&alone, [&](QLabel*, bool&) { ADD_FAILURE(); });
}

TEST(ViewExtensions, ThumbnailIsTheSameForEveryURL) {
  testApp();
  QIcon missing = WENDRO_Extras_NSURL::thumbnail(zelo::Url::fileURLWithPath("/nonexistent/file.jpg"));
  QIcon other = WENDRO_Extras_NSURL::thumbnail(zelo::Url::fileURLWithPath("/etc/hostname"));
  EXPECT_EQ(missing.cacheKey(), other.cacheKey());
}

}  // namespace
