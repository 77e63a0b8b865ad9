/*
 * Maps a strength setting to libsodium's cost limits, which hash() applies to each new password.
 */
#include "password_hasher.hpp"

#include "secrets.hpp"

#include <sodium.h>

#include <stdexcept>

namespace duetcast {

PasswordHasher::PasswordHasher(HashStrength strength)
{
	switch (strength) {
	case HashStrength::Min:
		ops_limit_ = crypto_pwhash_OPSLIMIT_MIN;
		mem_limit_ = crypto_pwhash_MEMLIMIT_MIN;
		break;
	case HashStrength::Interactive:
		ops_limit_ = crypto_pwhash_OPSLIMIT_INTERACTIVE;
		mem_limit_ = crypto_pwhash_MEMLIMIT_INTERACTIVE;
		break;
	case HashStrength::Moderate:
		ops_limit_ = crypto_pwhash_OPSLIMIT_MODERATE;
		mem_limit_ = crypto_pwhash_MEMLIMIT_MODERATE;
		break;
	}
	// Comes after the switch because hash() reads both limits. The random token is not kept, and
	// construction costs one full hash.
	decoy_ = hash(Secrets::random_token());
}

std::string PasswordHasher::hash(const std::string &password) const
{
	// The size includes the terminating NUL, so the buffer converts straight to a string.
	char out[crypto_pwhash_STRBYTES];
	if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops_limit_, mem_limit_,
				  crypto_pwhash_ALG_ARGON2ID13) != 0)
		throw std::runtime_error("password hashing ran out of memory");
	return out;
}

bool PasswordHasher::verify(const std::string &stored, const std::string &password) const
{
	// A malformed stored string gives false, just like a wrong password.
	return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

} // namespace duetcast
