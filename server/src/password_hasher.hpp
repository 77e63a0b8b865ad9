#pragma once

#include "config.hpp"

#include <string>

namespace duetcast {

// argon2id through libsodium. The stored string carries its own parameters, so hashes made
// with one strength still verify after the setting changes.
class PasswordHasher {
public:
	explicit PasswordHasher(HashStrength strength);

	std::string hash(const std::string &password) const;
	bool verify(const std::string &stored, const std::string &password) const;
	// A hash to verify against when the user does not exist, so both cases cost the same.
	const std::string &decoy() const { return decoy_; }

private:
	unsigned long long ops_limit_;
	std::size_t mem_limit_;
	std::string decoy_;
};

} // namespace duetcast
