/*
 * Appends the label's current text on each statusChanged, ignoring the signal's argument; nothing
 * once the label is gone.
 */
#include "dock/status-trail.hpp"

namespace duetcast_test {

StatusTrail::StatusTrail(QObject *session, QLabel *status_label) : label(status_label)
{
	connect(session, SIGNAL(statusChanged(QString)), this, SLOT(record()));
}

void StatusTrail::record()
{
	if (label)
		texts << label->text();
}

} // namespace duetcast_test
