/*
 * Installs a Qt message handler that drops the offscreen platform's propagateSizeHints warning and
 * passes every other message on. Also provides flushUi, which drains queued events.
 */
#include "PelApp/Support/QtTestApp.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QString>

#include <fmt/core.h>

namespace {

void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// The handler is installed during static initialization, and the previous handler is kept so
// messages can be chained to it.
const QtMessageHandler previousHandler = qInstallMessageHandler(quietHandler);

// The offscreen platform warns about window hints it cannot honour; that is noise here.
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("does not support propagateSizeHints"))) return;
    if (previousHandler)
        previousHandler(type, context, message);
    else
        fmt::print(stderr, "{}\n", message.toStdString());
}

} // namespace

namespace pelapptest {

void flushUi() {
    // Three rounds, so deletions and events posted while handling the previous round are run as
    // well.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

} // namespace pelapptest
