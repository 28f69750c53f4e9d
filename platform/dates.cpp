/* dates.cpp: an item's times as FDATE/FTIME in local time, and back. Uses nothing else of
** the layer. */
#include "layer.h"

#include <cstring>
#include <ctime>

namespace {

/* The local time of sec, from this thread's day (LOCALDAY) where sec lies in it. A day is
** kept only when its offset is the same at both ends. */
void LocalTm(int64_t sec, struct tm *ptm) {
    if (sec >= part.day.secStart && sec < part.day.secEnd) {
        // Seconds since local midnight split directly into a clock time: 49530 gives 13:45:30.
        int64_t off = sec - part.day.secStart;
        *ptm = part.day.tm;
        ptm->tm_hour = static_cast<int>(off / 3600);
        ptm->tm_min = static_cast<int>(off / 60 % 60);
        ptm->tm_sec = static_cast<int>(off % 60);
        return;
    }
    time_t t = static_cast<time_t>(sec);
    // A time that cannot be converted becomes 1 January 1970, which DateFromSeconds() then raises
    // to its 1980 floor.
    if (!localtime_r(&t, ptm)) {
        memset(ptm, 0, sizeof *ptm);
        ptm->tm_year = 70;
        ptm->tm_mday = 1;
        return;
    }
    int64_t start = sec - (ptm->tm_hour * 3600 + ptm->tm_min * 60 + ptm->tm_sec);
    struct tm tmEnd;
    time_t tEnd = static_cast<time_t>(start + 86399);
    // On a day when the clocks change, start + 86399 is not 23:59:59 at the same offset, so that
    // day is not kept and its times go through localtime_r() on each call.
    if (localtime_r(&tEnd, &tmEnd) && tmEnd.tm_gmtoff == ptm->tm_gmtoff &&
        tmEnd.tm_mday == ptm->tm_mday && tmEnd.tm_hour == 23 && tmEnd.tm_min == 59 &&
        tmEnd.tm_sec == 59) {
        part.day.secStart = start;
        part.day.secEnd = start + 86400;
        part.day.tm = *ptm;
    }
}

} // namespace

void DateFromSeconds(int64_t sec, FDATE *pd, FTIME *pt) {
    struct tm tm;
    LocalTm(sec, &tm);
    int year = tm.tm_year + 1900;
    // FDATE counts years from 1980 in a field that ends at 127, so times outside 1980 to 2107 are
    // clamped to the nearest end.
    if (year < 1980) {
        *pd = FDATE{1, 1, 0};
        *pt = FTIME{0, 0, 0};
        return;
    }
    if (year > 2107) {
        *pd = FDATE{31, 12, 127};
        *pt = FTIME{29, 59, 23};
        return;
    }
    *pd = FDATE{static_cast<USHORT>(tm.tm_mday), static_cast<USHORT>(tm.tm_mon + 1),
                static_cast<USHORT>(year - 1980)};
    *pt = FTIME{static_cast<USHORT>(tm.tm_sec / 2), static_cast<USHORT>(tm.tm_min),
                static_cast<USHORT>(tm.tm_hour)};
}

namespace {

// Year, month and day fill the high half and the time the low half, so one comparison covers both;
// an all-zero pair packs to 0.
uint32_t PackDate(FDATE d, FTIME t) {
    return static_cast<uint32_t>(d.year << 9 | d.month << 5 | d.day) << 16 |
           static_cast<uint32_t>(t.hours << 11 | t.minutes << 5 | t.twosecs);
}

time_t SecondsFromDate(FDATE d, FTIME t) {
    struct tm tm = {};
    tm.tm_year = d.year + 80;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = t.hours;
    tm.tm_min = t.minutes;
    tm.tm_sec = t.twosecs * 2;
    // Leaves it to mktime() to work out whether summer time applies on that date.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

} // namespace

bool TimesToSet(const FILESTATUS3 &fs, const DATES &dNow, struct timespec ts[2]) {
    ts[0] = {0, UTIME_OMIT};
    ts[1] = {0, UTIME_OMIT};
    uint32_t uAccess = PackDate(fs.fdateLastAccess, fs.ftimeLastAccess);
    uint32_t uWrite = PackDate(fs.fdateLastWrite, fs.ftimeLastWrite);
    // A packed 0 means no date was given. Comparing at two-second resolution keeps an unchanged
    // time's odd second and nanoseconds from being rounded away.
    if (uAccess && uAccess != PackDate(dNow.fdateLastAccess, dNow.ftimeLastAccess))
        ts[0] = {SecondsFromDate(fs.fdateLastAccess, fs.ftimeLastAccess), 0};
    if (uWrite && uWrite != PackDate(dNow.fdateLastWrite, dNow.ftimeLastWrite))
        ts[1] = {SecondsFromDate(fs.fdateLastWrite, fs.ftimeLastWrite), 0};
    return ts[0].tv_nsec != UTIME_OMIT || ts[1].tv_nsec != UTIME_OMIT;
}
