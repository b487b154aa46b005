/*
 * Queues callbacks on the QCoreApplication object, which must already exist, so they run in the
 * thread that object lives in.
 */
#include "Vantrykey/MainThread.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace vantry {

void postToMainThread(std::function<void()> callback) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(callback),
                            Qt::QueuedConnection);
}

CallbackExecutor mainThreadExecutor() { return &postToMainThread; }

}  // namespace vantry
