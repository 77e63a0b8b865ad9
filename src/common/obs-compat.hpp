// The few places where the libobs of an older OBS (29, Debian's) lacks what newer ones offer.
#pragma once

#include <obs-config.h>

#define DUETCAST_LIBOBS_AT_LEAST(major, minor) \
	(LIBOBS_API_MAJOR_VER > (major) || (LIBOBS_API_MAJOR_VER == (major) && LIBOBS_API_MINOR_VER >= (minor)))

#if !DUETCAST_LIBOBS_AT_LEAST(30, 0)
#include <QDockWidget>
#include <obs-frontend-api.h>

// OBS 30 added obs_frontend_add_dock_by_id; before it a dock is a QDockWidget handed to
// obs_frontend_add_dock, which takes ownership of it.
inline bool obs_frontend_add_dock_by_id(const char *id, const char *title, void *widget)
{
	auto *dock = new QDockWidget(QString::fromUtf8(title));
	dock->setObjectName(QString::fromUtf8(id));
	dock->setWidget(static_cast<QWidget *>(widget));
	dock->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
			  QDockWidget::DockWidgetFloatable);
	dock->setFloating(true);
	dock->hide();
	return obs_frontend_add_dock(dock) != nullptr;
}
#endif
