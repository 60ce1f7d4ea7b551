// A window with nothing but the engine's view on one address: what the
// application's start-up is measured against.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char* argv[]) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  const int marker = arguments.indexOf(QStringLiteral("--webEngineArgs"));
  const QString address =
      arguments.value(marker > 1 ? marker - 1 : arguments.size() - 1);
  QWebEngineView view;
  view.resize(960, 600);
  view.load(QUrl::fromUserInput(address));
  view.show();
  QObject::connect(view.page(), &QWebEnginePage::titleChanged, &view,
                   [&view](const QString& title) {
                     view.setWindowTitle(title);
                   });
  return application.exec();
}
