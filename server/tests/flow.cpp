#include "flow.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace json = boost::json;

namespace duetcast::testing {
namespace {

Account account_from(const HttpReply &reply)
{
	EXPECT_EQ(reply.status, 200u) << reply.body;
	if (reply.status != 200)
		return {};
	return Account{str(reply.json, "access_token"), str(reply.json.at("user"), "id"),
		       str(reply.json.at("user"), "username")};
}

RoomTicket ticket_from(const HttpReply &reply)
{
	EXPECT_EQ(reply.status, 200u) << reply.body;
	if (reply.status != 200)
		return {};
	return RoomTicket{str(reply.json, "room_token"), str(reply.json.at("room"), "invite_code"), reply.json};
}

} // namespace

std::string body(const json::value &value)
{
	return json::serialize(value);
}

std::string str(const json::value &value, const char *key)
{
	if (!value.is_object() || !value.as_object().contains(key) || !value.at(key).is_string())
		return {};
	return std::string(value.at(key).as_string());
}

Account register_user(std::uint16_t port, const std::string &name, const std::string &password)
{
	return account_from(http(port, "POST", "/api/register", body({{"username", name}, {"password", password}})));
}

Account login_user(std::uint16_t port, const std::string &name, const std::string &password)
{
	return account_from(http(port, "POST", "/api/login", body({{"username", name}, {"password", password}})));
}

RoomTicket create_room(std::uint16_t port, const Account &who, const std::string &name)
{
	return ticket_from(http(port, "POST", "/api/rooms", body({{"name", name}}), who.token));
}

RoomTicket join_room(std::uint16_t port, const Account &who, const std::string &code)
{
	return ticket_from(http(port, "POST", "/api/rooms/join", body({{"invite_code", code}}), who.token));
}

std::string ws_token(std::uint16_t port, const Account &who)
{
	const HttpReply reply = http(port, "POST", "/api/ws-token", "", who.token);
	EXPECT_EQ(reply.status, 200u) << reply.body;
	return str(reply.json, "ws_token");
}

std::unique_ptr<WsClient> joined_client(std::uint16_t port, const Account &who, const RoomTicket &ticket)
{
	auto client = std::make_unique<WsClient>();
	EXPECT_EQ(client->connect(port, "/ws?token=" + ws_token(port, who)), 101u);
	client->send(body({{"type", "join"}, {"room_token", ticket.room_token}}));
	const auto joined = client->receive_json();
	EXPECT_TRUE(joined && str(*joined, "type") == "joined") << (joined ? body(*joined) : "nothing");
	return client;
}

} // namespace duetcast::testing
