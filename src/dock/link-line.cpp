/*
 * Turns one stats snapshot and the tick's rates into the dock's link text: the known figures are
 * collected in a fixed order and joined last, so a missing one leaves no stray separator.
 */
#include "dock/link-line.hpp"

#include <QLocale>
#include <QStringList>

namespace {

// A decimal comma, as Polish writes numbers.
QString polish_number(double value, int decimals)
{
	return QLocale(QLocale::Polish, QLocale::Poland).toString(value, 'f', decimals);
}

QString rate_text(double bits_per_second)
{
	// Decimal units, not 1024: 2 940 000 gives "2,9 Mb/s", 850 000 gives "850 kb/s".
	if (bits_per_second >= 1e6)
		return polish_number(bits_per_second / 1e6, 1) + QStringLiteral(" Mb/s");
	return polish_number(bits_per_second / 1e3, 0) + QStringLiteral(" kb/s");
}

} // namespace

QString link_line(const korvan::TransportStats &stats, const LinkRates &rates)
{
	QStringList parts;
	if (stats.path == korvan::LinkPath::Direct)
		parts << QStringLiteral("bezpośrednio");
	else if (stats.path == korvan::LinkPath::Relayed)
		parts << QStringLiteral("przez serwer TURN");
	// Zero is a valid round trip; a negative value means unknown.
	if (stats.rtt_ms >= 0)
		parts << QStringLiteral("RTT %1 ms").arg(stats.rtt_ms);
	if (rates.sent_bps > 0)
		parts << QStringLiteral("wysyłanie ") + rate_text(rates.sent_bps) +
				 (rates.held_by_path ? QStringLiteral(" (ograniczone przez łącze)") : QString());
	// Added unconditionally, so the line has at least this part; a negative rate shows as 0.
	parts << QStringLiteral("odbiór ") + rate_text(rates.received_bps < 0 ? 0 : rates.received_bps);
	// A fraction, shown as percent: 0.004 becomes "0,4 %".
	if (stats.loss_fraction >= 0)
		parts << QStringLiteral("straty ") + polish_number(stats.loss_fraction * 100, 1) + QStringLiteral(" %");
	return QStringLiteral("Łącze: ") + parts.join(QStringLiteral(" · "));
}
