// Stops the sender and removes the handlers a test installed on a linked transport pair, however
// the test ends: they go before what they use.
#pragma once

#include "sender/obs-media-sender.hpp"
#include "transport-test-support.hpp"

namespace duetcast_sender_test {

struct LinkedPairUnhook {
	korvan::ObsMediaSender &sender;
	korvan::test::LinkedPair &pair;
	~LinkedPairUnhook()
	{
		sender.stop();
		pair.a.set_key_frame_request_handler({});
		pair.a.set_target_bitrate_handler({});
		pair.b.set_video_frame_handler({});
	}
};

} // namespace duetcast_sender_test
