// What a dock's status line read right after each status of its session. The line is rewritten
// by several writers (last one wins), so polling it can miss a text that was shown for a moment.
#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QStringList>

namespace duetcast_test {

class StatusTrail : public QObject {
	Q_OBJECT

public:
	// Connects after the dock's own reactions, so it sees the line as they left it.
	StatusTrail(QObject *session, QLabel *status_label);

	bool contains(const QString &text) const { return texts.contains(text); }
	QStringList texts;

private slots:
	void record();

private:
	QPointer<QLabel> label;
};

} // namespace duetcast_test
