#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Tarvex");
    window.resize(1100, 700);
    window.show();
    return app.exec();
}
