#!/usr/bin/env python3
"""Writes time_cases.inc: expected calendar values computed with python3's datetime,
zoneinfo (tzdata) and email.utils, used as the outside reference by the time tests.

Run from anywhere: python3 tests/data/time/make_time_cases.py
"""
import calendar
import datetime as dt
import email.utils
import os
from zoneinfo import ZoneInfo

UTC = dt.timezone.utc
EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)
US = 1_000_000


def us_of(d):
    delta = d - EPOCH
    return (delta.days * 86400 + delta.seconds) * US + delta.microseconds


def c_str(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


out = []

# --- UTC instants: breakdown, file-time ticks and texts -------------------------------------
utc_instants = [
    dt.datetime(1970, 1, 1, tzinfo=UTC),
    dt.datetime(1970, 1, 1, 0, 0, 0, 1, tzinfo=UTC),
    dt.datetime(1969, 12, 31, 23, 59, 58, tzinfo=UTC),
    dt.datetime(1601, 1, 1, tzinfo=UTC),
    dt.datetime(1900, 3, 1, 12, 30, 15, 250000, tzinfo=UTC),
    dt.datetime(2000, 2, 29, 23, 59, 59, 999999, tzinfo=UTC),
    dt.datetime(2024, 3, 1, 10, 0, 0, 5, tzinfo=UTC),
    dt.datetime(2024, 12, 31, 23, 59, 59, tzinfo=UTC),
    dt.datetime(2038, 1, 19, 3, 14, 8, tzinfo=UTC),
    dt.datetime(2100, 2, 28, 6, 7, 8, 900000, tzinfo=UTC),
    dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
]
FILETIME_EPOCH = dt.datetime(1601, 1, 1, tzinfo=UTC)
out.append('// {us, year, month(1-12), day, hour, minute, second, weekday(0=Sunday), yearday(0-),')
out.append('//  file-time ticks, "%F %T" of the whole seconds, with the fraction when not zero}')
out.append('static const UtcCase kUtcCases[] = {')
for d in utc_instants:
    delta = d - FILETIME_EPOCH
    ticks = (delta.days * 86400 + delta.seconds) * 10_000_000 + delta.microseconds * 10
    whole = d.strftime('%Y-%m-%d %H:%M:%S')
    frac = whole + ('.%06d' % d.microsecond if d.microsecond else '')
    out.append('    {%dLL, %d, %d, %d, %d, %d, %d, %d, %d, %dULL, %s, %s},' % (
        us_of(d), d.year, d.month, d.day, d.hour, d.minute, d.second,
        (d.weekday() + 1) % 7, d.timetuple().tm_yday - 1, ticks, c_str(whole), c_str(frac)))
out.append('};')

# --- Local time around daylight-saving changes ---------------------------------------------
zones = {
    'America/New_York': ['2024-03-10 06:59:59', '2024-03-10 07:00:00', '2024-03-10 17:00:00',
                         '2024-11-03 05:59:59', '2024-11-03 06:00:00', '2024-11-03 18:30:00',
                         '2024-07-04 12:00:00'],
    'Europe/Berlin': ['2024-03-31 00:59:59', '2024-03-31 01:00:00', '2024-03-31 12:00:00',
                      '2024-10-27 00:59:59', '2024-10-27 01:00:00', '2024-10-27 20:00:00',
                      '2024-01-15 23:30:00'],
    # Lord Howe moves its clocks by half an hour.
    'Australia/Lord_Howe': ['2024-04-06 14:59:59', '2024-04-06 15:00:00',
                            '2024-04-07 03:00:00', '2024-10-05 15:29:59',
                            '2024-10-05 15:30:00', '2024-10-06 05:00:00'],
}
out.append('')
out.append('// {zone, us (UTC instant), local year, month(1-12), day, hour, minute, second, isdst,')
out.append('//  UTC offset in seconds, us of the local midnight (with that offset) + 24 h}')
out.append('static const LocalCase kLocalCases[] = {')
for zone, instants in zones.items():
    tz = ZoneInfo(zone)
    for text in instants:
        u = dt.datetime.strptime(text, '%Y-%m-%d %H:%M:%S').replace(tzinfo=UTC)
        loc = u.astimezone(tz)
        offset = int(loc.utcoffset().total_seconds())
        isdst = 1 if loc.dst() else 0
        midnight_naive = loc.replace(hour=0, minute=0, second=0, tzinfo=None)
        next_day = (calendar.timegm(midnight_naive.timetuple()) - offset + 86400) * US
        out.append('    {%s, %dLL, %d, %d, %d, %d, %d, %d, %d, %d, %dLL},' % (
            c_str(zone), us_of(u), loc.year, loc.month, loc.day, loc.hour, loc.minute,
            loc.second, isdst, offset, next_day))
out.append('};')

# --- Mail-style dates -----------------------------------------------------------------------
mail = [
    'Sun, 06 Nov 1994 08:49:37 GMT',
    '6 nov 94 08:49 +0130',
    '06 Nov 1994 08:49:37 EST',
    '06 Nov 1994 08:49:37 -0000',
    'Mon, 29 Feb 2016 23:59:59 -0830',
    'Thu, 01 Jan 2099 00:00:00 PDT',
    # Two-digit years: python's own cut-over (69) differs from ours (50) between 50 and 68.
    '31 Dec 49 12:00 UT',
    '1 Jan 70 00:00:01 +1400',
    'Tue, 15 Nov 1994 12:45:26 CDT',
    'Wed, 17 Jul 2024 05:06:07 MST',
    'Sat, 31 May 2025 23:59:00 CST',
    'Fri, 09 Aug 2024 10:11:12 MDT',
    'Fri, 09 Aug 2024 10:11:12 EDT',
    'Fri, 09 Aug 2024 10:11:12 PST',
]
out.append('')
out.append('// {mail date text, seconds since 1970 per email.utils}')
out.append('static const MailCase kMailCases[] = {')
for text in mail:
    out.append('    {%s, %dLL},' % (c_str(text), email.utils.mktime_tz(email.utils.parsedate_tz(text))))
out.append('};')

# --- "Y-m-d H:M:S[.fraction]" ---------------------------------------------------------------
date_times = [
    '2024-01-02 03:04:05', '2024-01-02 03:04:05.25', '2024-01-02 03:04:05.000123',
    '2024-01-02 03:04:05.1234567', '2024-01-02 03:04:05.', '2024-01-02 03:04:05.0',
    '1970-01-01 00:00:00.999999 trailing', '2024-02-29 23:59:59.5Z', '1999-12-31 23:59:60',
]
out.append('')
out.append('// {text, us: whole seconds per datetime plus the first six fraction digits}')
out.append('static const DateTimeCase kDateTimeCases[] = {')
for text in date_times:
    head, _, tail = text.partition('.')
    second_60 = head.endswith(':60')
    base = dt.datetime.strptime(head[:17] + ('59' if second_60 else head[17:19]),
                                '%Y-%m-%d %H:%M:%S').replace(tzinfo=UTC)
    value = us_of(base) + (US if second_60 else 0)
    digits = ''
    for ch in tail:
        if not ch.isdigit():
            break
        digits += ch
    if digits:
        value += int(digits[:6].ljust(6, '0'))
    out.append('    {%s, %dLL},' % (c_str(text), value))
out.append('};')

# --- ISO date-times with an offset ------------------------------------------------------------
iso = ['2024-02-29T12:00:00', '2024-02-29T12:00:00+01:00', '2024-02-29T00:30:00-01:30',
       '2024-02-29T00:30:00+01:00', '2024-12-31T23:30:00-00:45', '1970-01-01T05:00:00+05:00',
       '2038-01-19T03:14:08+14:00']
out.append('')
out.append('// {ISO text, us per datetime.fromisoformat}')
out.append('static const DateTimeCase kIsoCases[] = {')
for text in iso:
    d = dt.datetime.fromisoformat(text)
    if d.tzinfo is None:
        d = d.replace(tzinfo=UTC)
    out.append('    {%s, %dLL},' % (c_str(text), us_of(d)))
out.append('};')

# --- Relative day boundaries ----------------------------------------------------------------
def months_back(d, n):
    index = d.year * 12 + (d.month - 1) - n
    year, month = divmod(index, 12)
    return dt.date(year, month + 1, min(d.day, calendar.monthrange(year, month + 1)[1]))


base = dt.datetime(2024, 3, 31, 15, 20, 30, 700000, tzinfo=UTC)
steps = ['1d 0', '2d 0', '0d 0', '1w 0', '2w 30', '1m 0', '2m -90', '1y 0', '4y 0', '3h 0',
         '9h 15', '1d 1440']
out.append('')
out.append('// {step, start-of-day flag, expected us}; base %s' % base.isoformat())
out.append('static const std::int64_t kRelativeBase = %dLL;' % us_of(base))
out.append('static const RelativeCase kRelativeCases[] = {')
for step in steps:
    n, unit, minutes = int(step[0]), step[1], int(step.split(' ')[1])
    for start in (True, False):
        whole = base.replace(microsecond=0)
        if unit == 'h':
            value = us_of(whole - dt.timedelta(hours=n))
        else:
            day = whole.date()
            if unit == 'd':
                day -= dt.timedelta(days=n - 1)
            elif unit == 'w':
                day -= dt.timedelta(days=7 * n - 1)
            elif unit == 'm':
                day = months_back(day, n)
            else:
                day = months_back(day, 12 * n)
            moment = dt.datetime.combine(day, dt.time(0, 0, 0) if start else dt.time(23, 59, 59),
                                         tzinfo=UTC)
            value = us_of(moment - dt.timedelta(minutes=minutes))
        out.append('    {%s, %s, %dLL},' % (c_str(step), 'true' if start else 'false', value))
out.append('};')

target = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'time_cases.inc')
with open(target, 'w') as f:
    f.write('// Generated by make_time_cases.py from python3 datetime, zoneinfo and email.utils.\n')
    f.write('// Do not edit; run the script again.\n')
    f.write('\n'.join(out) + '\n')
