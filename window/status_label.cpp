/*
 * Mirrors the label's text, trimmed, into its accessible description, and registers a factory
 * through which Qt presents labels of this class to assistive technology as status bars.
 */
#include "status_label.h"

#include <QAccessibleWidget>

namespace {

const QString statusName = QStringLiteral("状態");

class StatusAccessible : public QAccessibleWidget {
public:
    explicit StatusAccessible(QWidget* label) : QAccessibleWidget(label, QAccessible::StatusBar) {}
};

QAccessibleInterface* statusAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String(StatusLabel::staticMetaObject.className()) && object && object->isWidgetType())
        return new StatusAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

// A carriage return alone, or spaces, say nothing to a listener.
QString spoken(const QString& text)
{
    return text.trimmed();
}

} // namespace

StatusLabel::StatusLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    // The static initializer runs once, so later labels do not install the factory again.
    static const bool installed = (QAccessible::installFactory(statusAccessible), true);
    Q_UNUSED(installed);
    setAccessibleName(statusName);
    setAccessibleDescription(spoken(text));
}

// Setting the description sends the change to assistive technology.
void StatusLabel::showStatus(const QString& text)
{
    // The window's timer calls this every 100 ms; without the check, unchanged text would be set
    // again each time.
    if (text == this->text())
        return;
    setText(text);
    setAccessibleDescription(spoken(text));
}
