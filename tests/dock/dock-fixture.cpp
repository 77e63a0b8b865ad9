/*
 * Lets tests drive the dock widget as a user would. A Dock builds the widget through the module's
 * hook table, shows it, and then looks up child widgets by name to send them mouse and key events
 * or read their state. PrivateSettings redirects the settings store, and has to exist before the
 * code that opens that store. The pump functions run the event loop while a test waits for a
 * result.
 */
#include "dock/dock-fixture.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSettings>
#include <QTest>

#include <stdexcept>

namespace duetcast_test {
namespace {

// Opened afresh for each call; QSettings objects for the same store in one process share their
// data, so a value set through one is seen by the next.
QSettings dock_store()
{
	return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Korvan"),
			 QStringLiteral("Duetcast"));
}

} // namespace

QApplication &dock_application()
{
	// QApplication keeps references to argc and argv, so both must live as long as it does.
	static int argc = 1;
	static char name[] = "dock-test";
	static char *argv[] = {name, nullptr};
	static QApplication application(argc, argv);
	return application;
}

PrivateSettings::PrivateSettings()
{
	if (!dir.isValid())
		throw std::runtime_error("no temporary folder for the settings");
	// Affects only QSettings objects created afterwards.
	QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
}

PrivateSettings::~PrivateSettings()
{
	dock_store().sync();
}

QVariant PrivateSettings::value(const QString &key) const
{
	return dock_store().value(key);
}

bool PrivateSettings::contains(const QString &key) const
{
	return dock_store().contains(key);
}

void PrivateSettings::set(const QString &key, const QVariant &value)
{
	dock_store().setValue(key, value);
}

void PrivateSettings::clear()
{
	dock_store().clear();
}

Dock::Dock(const DuetcastTestHooks *module_hooks)
{
	dock_application();
	const DuetcastTestHooks &hooks = module_hooks ? *module_hooks : ObsTestEnvironment::hooks();
	// The field may be read only if the table reaches its end: an 8-byte pointer at offset 40
	// needs a size of at least 48.
	if (hooks.size < offsetof(DuetcastTestHooks, create_dock_widget) + sizeof(hooks.create_dock_widget))
		throw std::runtime_error("the module under test cannot build a dock");
	panel = hooks.create_dock_widget();
	panel->show();
	if (!QTest::qWaitForWindowExposed(panel))
		throw std::runtime_error("the dock was never shown");
}

Dock::~Dock()
{
	delete panel.data();
	// Objects the dock's children handed to deleteLater go now, while libobs still runs.
	QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QStringList Dock::enabled_among(const QStringList &names) const
{
	QStringList enabled_names;
	for (const QString &name : names)
		if (enabled(name.toLatin1().constData()))
			enabled_names << name;
	return enabled_names;
}

QString Dock::accessible_name(const char *name) const
{
	QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(find<QWidget>(name));
	return accessible ? accessible->text(QAccessible::Name) : QStringLiteral("<not accessible>");
}

void Dock::click(const char *name) const
{
	auto *button = find<QAbstractButton>(name);
	// A check box reacts only on its box and text, which sit at its left end.
	const QPoint where =
		qobject_cast<QCheckBox *>(button) ? QPoint(8, button->height() / 2) : button->rect().center();
	QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, where);
}

void Dock::set_text(const char *name, const QString &text) const
{
	auto *edit = find<QLineEdit>(name);
	// With everything selected, one Delete empties the field; otherwise it would remove a single
	// character.
	edit->selectAll();
	QTest::keyClick(edit, Qt::Key_Delete);
	// Typed character by character as text, so that letters without a key code (ó, ł) go in too.
	for (const QChar character : text)
		QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(character), Qt::NoModifier);
}

void Dock::choose(const char *combo_name, const QString &text) const
{
	auto *combo = find<QComboBox>(combo_name);
	const int index = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
	if (index < 0)
		throw std::runtime_error(std::string(combo_name) + " does not list " + text.toStdString());
	// Emits currentIndexChanged only if the index differs, so choosing the current entry triggers
	// nothing.
	combo->setCurrentIndex(index);
}

bool pump_until(const std::function<bool()> &done, int timeout_ms)
{
	// Events are processed between checks; false means the time ran out first.
	return QTest::qWaitFor(done, timeout_ms);
}

void pump_for(int milliseconds)
{
	QTest::qWait(milliseconds);
}

OBSSourceAutoRelease create_input(const char *type_id, const char *name, obs_data_t *settings)
{
	// The returned holder owns the new reference; settings remains the caller's to release.
	return obs_source_create(type_id, name, settings, nullptr);
}

} // namespace duetcast_test
