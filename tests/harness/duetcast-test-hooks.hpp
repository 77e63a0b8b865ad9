// The hook table of the test build of the module (korvan-duetcast-hooks). That build is the shipped
// module plus one more export, korvan_duetcast_test_hooks, so that a test process reaches the
// internals of the very module instance libobs loaded. The shipped module exports only the seven
// OBS entry points.
//
// Growing the table: append fields at the end and raise kDuetcastTestHooksVersion; readers check
// `size` before using a field that a newer table added.
#pragma once

#include "remote/remote-receiver.hpp"
#include "transport/encoded-frame.hpp"

#include <cstddef>
#include <cstdint>

class QWidget;

inline constexpr uint32_t kDuetcastTestHooksVersion = 2;

struct DuetcastTestHooks {
	uint32_t version;
	size_t size; // sizeof(DuetcastTestHooks) of the module that filled the table

	// The receiver's fan-out functions; wrap them in a FrameHandler to feed a transport's output
	// into the remote source.
	void (*on_remote_video_frame)(korvan::EncodedFrame frame);
	void (*on_remote_audio_frame)(korvan::EncodedFrame frame);
	RemoteDecoderStats (*remote_decoder_stats)();

	// Version 2. The control dock as build_dock builds it, but not handed to the OBS frontend
	// (headless libobs has none): the caller owns the widget. Needs a QApplication.
	QWidget *(*create_dock_widget)();
};

// The symbol the harness looks up in the loaded module.
inline constexpr const char *kDuetcastTestHooksSymbol = "korvan_duetcast_test_hooks";
using DuetcastTestHooksFunction = const DuetcastTestHooks *(*)();
