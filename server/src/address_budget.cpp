#include "address_budget.hpp"

#include "client_address.hpp"

namespace duetcast {

AddressBudget::AddressBudget(double burst, double per_second, const std::string &name,
			     const std::shared_ptr<RedisBuckets> &shared)
    : limiters_{RateLimiter(burst, per_second, name, shared),
		RateLimiter(burst * customer_share, per_second * customer_share, name + "-customer", shared),
		RateLimiter(burst * site_share, per_second * site_share, name + "-site", shared)}
{
}

bool AddressBudget::check(const std::string &prefix, const std::string &address, double &retry_after)
{
	const auto networks = ClientAddress::networks(address);
	bool may = true;
	// Every bucket is asked, so that retry_after is the longest wait among those that are empty.
	for (std::size_t i = 0; i < networks.size() && i < limiters_.size(); ++i)
		may = limiters_[i].check(prefix + networks[i], retry_after) && may;
	return may;
}

void AddressBudget::charge(const std::string &prefix, const std::string &address)
{
	const auto networks = ClientAddress::networks(address);
	for (std::size_t i = 0; i < networks.size() && i < limiters_.size(); ++i)
		limiters_[i].charge(prefix + networks[i]);
}

bool AddressBudget::allow(const std::string &prefix, const std::string &address, double &retry_after)
{
	// Two attempts at once may both pass the check on a bucket's last token: off by one at most.
	if (!check(prefix, address, retry_after))
		return false;
	charge(prefix, address);
	return true;
}

} // namespace duetcast
