// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <unistd.h>

// Stands in for the desktop's polkit authentication agent of this process on the system bus and
// dismisses every password prompt, as a user who closes it would. Before it answers it calls
// onPrompt with the prompt's message.
class DismissingPolkitAgent : public QDBusVirtualObject
{
public:
    std::function<void(const QString &message)> onPrompt;

    // Registers with polkitd for this process; error() says why it could not.
    bool registerForThisProcess()
    {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.registerVirtualObject(QString::fromLatin1(path), this)) {
            failure = "cannot export the agent: " + bus.lastError().message();
            return false;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
            "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgent");
        QDBusArgument subject;
        subject.beginStructure();
        subject << QString("unix-process")
                << QVariantMap{{"pid", QVariant::fromValue(uint(::getpid()))},
                               {"start-time", QVariant::fromValue(startTime())}};
        subject.endStructure();
        call << QVariant::fromValue(subject) << QString("de_DE.UTF-8") << QString::fromLatin1(path);
        const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
        if (reply.type() == QDBusMessage::ErrorMessage)
            failure = "polkitd refuses the agent: " + reply.errorMessage();
        return failure.isEmpty();
    }
    QString error() const { return failure; }

    QString introspect(const QString &) const override { return QString(); }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.member() == "BeginAuthentication") {
            if (onPrompt)
                onPrompt(message.arguments().value(1).toString());
            connection.send(
                message.createErrorReply("org.freedesktop.PolicyKit1.Error.Cancelled", "dismissed"));
        } else {
            connection.send(message.createReply());
        }
        return true;
    }

private:
    static constexpr char path[] = "/de/drellwerk/TobraInstaller/TestAgent";

    // The process's start time in clock ticks since boot: the 22nd field of /proc/self/stat.
    static quint64 startTime()
    {
        QFile stat("/proc/self/stat");
        if (!stat.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        return fields.value(19).toULongLong();
    }

    QString failure;
};
