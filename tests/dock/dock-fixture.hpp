// A real QApplication beside headless libobs, a private settings location, and docks built by the
// module under test, found widget by widget through their object names.
#pragma once

#include "harness/obs-test-environment.hpp"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace duetcast_test {

// The one QApplication of the program, created on first use after libobs (and the module) started,
// so that loading the module has seen no Qt application.
QApplication &dock_application();

// Points the user-scope settings of this process at a private folder for as long as it lives.
class PrivateSettings {
public:
	PrivateSettings();
	~PrivateSettings();
	QString folder() const { return dir.path(); }
	// Reads or writes the dock's store as the next build_dock sees it.
	QVariant value(const QString &key) const;
	bool contains(const QString &key) const;
	void set(const QString &key, const QVariant &value);
	void clear();

private:
	QTemporaryDir dir;
};

// One dock built by the module, owned by the test.
class Dock {
public:
	// Built by the module of the test environment, or by the module whose hook table is given.
	explicit Dock(const DuetcastTestHooks *hooks = nullptr);
	~Dock();
	Dock(const Dock &) = delete;
	Dock &operator=(const Dock &) = delete;

	QWidget *widget() const { return panel.data(); }
	// The child with this object name; fails the test (and throws) when there is none.
	template <typename Widget> Widget *find(const char *name) const
	{
		Widget *found = panel ? panel->findChild<Widget *>(QString::fromLatin1(name)) : nullptr;
		if (!found)
			throw std::runtime_error(std::string("dock has no ") + name);
		return found;
	}
	QString label(const char *name) const { return find<QLabel>(name)->text(); }
	bool enabled(const char *name) const { return find<QWidget>(name)->isEnabled(); }
	// The name Qt's accessibility reports for the widget, which is what the accessibility bus
	// (and a screen reader or a GUI test on it) reads.
	QString accessible_name(const char *name) const;
	// The names of the widgets that are enabled, among those given.
	QStringList enabled_among(const QStringList &names) const;

	void click(const char *name) const;
	void set_text(const char *name, const QString &text) const;
	void choose(const char *combo_name, const QString &text) const;

private:
	QPointer<QWidget> panel;
};

// Runs the Qt event loop until done() holds or the time runs out; returns done()'s last value.
bool pump_until(const std::function<bool()> &done, int timeout_ms = 10000);
// Runs the Qt event loop for a while.
void pump_for(int milliseconds);

// Creates an OBS input source that is released when the handle goes away; it stays listed until
// obs_source_remove.
OBSSourceAutoRelease create_input(const char *type_id, const char *name, obs_data_t *settings = nullptr);

} // namespace duetcast_test

// Readable QStrings in GoogleTest's failure messages.
inline void PrintTo(const QString &text, std::ostream *out)
{
	*out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList &texts, std::ostream *out)
{
	*out << '{' << texts.join(QStringLiteral(", ")).toStdString() << '}';
}
