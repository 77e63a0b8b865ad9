#include "dock/link-line.hpp"

#include <QLocale>
#include <QStringList>

namespace {

QString rate_text(double bits_per_second)
{
	const QLocale polish(QLocale::Polish, QLocale::Poland);
	if (bits_per_second >= 1e6)
		return polish.toString(bits_per_second / 1e6, 'f', 1) + QStringLiteral(" Mb/s");
	return polish.toString(bits_per_second / 1e3, 'f', 0) + QStringLiteral(" kb/s");
}

} // namespace

QString link_line(const korvan::TransportStats &stats, double received_bits_per_second)
{
	QStringList parts;
	if (stats.path == korvan::LinkPath::Direct)
		parts << QStringLiteral("bezpośrednio");
	else if (stats.path == korvan::LinkPath::Relayed)
		parts << QStringLiteral("przez serwer TURN");
	if (stats.rtt_ms >= 0)
		parts << QStringLiteral("RTT %1 ms").arg(stats.rtt_ms);
	parts << QStringLiteral("odbiór ") + rate_text(received_bits_per_second < 0 ? 0 : received_bits_per_second);
	return QStringLiteral("Łącze: ") + parts.join(QStringLiteral(" · "));
}
