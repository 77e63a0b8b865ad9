// The control dock: the plug-in's one panel in the OBS main window.
#pragma once

class QWidget;

// Builds the panel and hands it to the OBS frontend, which owns it from then on. Without a Qt
// application (headless libobs) there can be no widgets, so it only logs and returns.
void build_dock();

// Builds the panel with its session, sender, settings and status timer, but hands it to nobody:
// the caller owns the returned widget and everything in it.
QWidget *create_dock_widget();
