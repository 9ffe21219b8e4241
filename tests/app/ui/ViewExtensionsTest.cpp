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

TEST(ViewExtensions, ThumbnailIsTheDocumentsIconWhateverTheFileHolds) {
  testApp();
  // A picture the operator can see, not one drawn from the file: a real image, a missing file and a
  // file that is no image all give it.
  char tmpl[] = "/tmp/zelo-thumb-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  QImage red(40, 30, QImage::Format_RGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(QString::fromStdString((dir / "red.png").string())));
  QIcon image = WENDRO_Extras_NSURL::thumbnail(zelo::Url::fileURLWithPath((dir / "red.png").string()));
  QIcon missing = WENDRO_Extras_NSURL::thumbnail(zelo::Url::fileURLWithPath((dir / "gone.jpg").string()));
  QIcon text = WENDRO_Extras_NSURL::thumbnail(zelo::Url::fileURLWithPath("/etc/hostname"));
  fs::remove_all(dir);
  ASSERT_FALSE(image.isNull());
  QImage shown = image.pixmap(32, 32).toImage();
  ASSERT_FALSE(shown.isNull());
  EXPECT_NE(shown.pixel(shown.width() / 2, shown.height() / 2), QColor(Qt::red).rgb());
  EXPECT_EQ(image.cacheKey(), missing.cacheKey());
  EXPECT_EQ(image.cacheKey(), text.cacheKey());
}

}  // namespace
