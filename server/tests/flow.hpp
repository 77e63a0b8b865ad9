#pragma once

#include "clients.hpp"

#include <boost/json/value.hpp>

#include <string>

namespace duetcast::testing {

struct Account {
	std::string token;
	std::string id;
	std::string username;
};

// Registers (or logs in) through the REST interface; fails the test on any other answer.
Account register_user(std::uint16_t port, const std::string &name, const std::string &password = "correct horse");
Account login_user(std::uint16_t port, const std::string &name, const std::string &password = "correct horse");

struct RoomTicket {
	std::string room_token;
	std::string invite_code;
	boost::json::value reply;
};

RoomTicket create_room(std::uint16_t port, const Account &who, const std::string &name = "Studio");
RoomTicket join_room(std::uint16_t port, const Account &who, const std::string &code);
std::string ws_token(std::uint16_t port, const Account &who);

// A signalling client that has opened "/ws" and been answered "joined" for the room.
std::unique_ptr<WsClient> joined_client(std::uint16_t port, const Account &who, const RoomTicket &ticket);

std::string body(const boost::json::value &value);
std::string str(const boost::json::value &value, const char *key);

} // namespace duetcast::testing
