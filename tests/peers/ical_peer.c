/* A reader and recurrence expander of iCalendar event files on libical, as
 * an outside reference for the unit's calendar events. Built by the tests
 * with the system's C compiler (pkg-config libical).
 *
 *   ical_peer parse FILE...          one JSON line per file: the first
 *                                    VEVENT's uid, start, end, summary,
 *                                    rrule, exdates and the unit's X- lines
 *   ical_peer expand FROM TO FILE... one JSON line per file: the wall times
 *                                    (YYYYMMDDTHHMMSS) of the occurrences of
 *                                    its rule in [FROM, TO), exdates removed
 *   ical_peer time FROM TO N         reads the files named on standard input
 *                                    (one path a line), then times N rounds
 *                                    of expanding every one's rule in [FROM,
 *                                    TO) from its parsed event, and one round
 *                                    of parsing every text and writing it
 *                                    out again; prints the seconds of each
 */
#include <libical/ical.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Returns the whole file as a NUL-terminated buffer that the caller frees, or NULL when it cannot
   be opened, allocated or read in full. The extra byte holds the terminator that the string parser
   needs. */
static char *ReadFile(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    char *buf = malloc((size_t)n + 1);
    if (buf && fread(buf, 1, (size_t)n, f) != (size_t)n) {
        free(buf);
        buf = NULL;
    }
    if (buf)
        buf[n] = 0;
    fclose(f);
    return buf;
}

static void JsonString(const char *s)
{
    putchar('"');
    for (const unsigned char *c = (const unsigned char *)(s ? s : ""); *c; c++) {
        if (*c == '"' || *c == '\\')
            printf("\\%c", *c);
        else if (*c < 0x20)
            printf("\\u%04x", *c);
        else
            putchar(*c);
    }
    putchar('"');
}

/* Writes the time's own fields without any zone conversion. For four-digit years the text is 15
   characters and a NUL, so out must hold 16 bytes. A date-only value gets midnight: 5 March 2024
   gives 20240305T000000. */
static void Wall(struct icaltimetype t, char *out)
{
    snprintf(out, 16, "%04d%02d%02dT%02d%02d%02d", t.year, t.month, t.day, t.is_date ? 0 : t.hour,
             t.is_date ? 0 : t.minute, t.is_date ? 0 : t.second);
}

/* Prints one member of the enclosing JSON object; the caller places the commas. The zone name is
   read from the property's TZID parameter, so p may be NULL, and a missing property or parameter
   gives an empty tzid. */
static void Time(const char *key, struct icaltimetype t, icalproperty *p)
{
    char wall[16];
    Wall(t, wall);
    const char *tzid = NULL;
    icalparameter *param = p ? icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER) : NULL;
    if (param)
        tzid = icalparameter_get_tzid(param);
    printf("\"%s\":{\"wall\":\"%s\",\"utc\":%s,\"date\":%s,\"tzid\":", key, wall, icaltime_is_utc(t) ? "true" : "false",
           t.is_date ? "true" : "false");
    JsonString(tzid);
    putchar('}');
}

/* Accepts both a calendar that wraps its events and a bare VEVENT as root. The event returned
   still belongs to root, so callers free root only. */
static icalcomponent *FirstEvent(icalcomponent *root)
{
    if (!root)
        return NULL;
    if (icalcomponent_isa(root) == ICAL_VEVENT_COMPONENT)
        return root;
    return icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT);
}

/* libical files every X- property under one kind, so the name has to be compared while walking
   them. The match is case-sensitive and the first one wins; NULL when there is none, which
   JsonString prints as "". */
static const char *XValue(icalcomponent *e, const char *name)
{
    for (icalproperty *p = icalcomponent_get_first_property(e, ICAL_X_PROPERTY); p;
         p = icalcomponent_get_next_property(e, ICAL_X_PROPERTY))
        if (strcmp(icalproperty_get_x_name(p), name) == 0)
            return icalproperty_get_x(p);
    return NULL;
}

/* Prints exactly one line per file: an unreadable file, unparsable text and a calendar without an
   event all give the error object, so output lines stay in step with the arguments. */
static void Parse(const char *path)
{
    char *text = ReadFile(path);
    icalcomponent *root = text ? icalparser_parse_string(text) : NULL;
    icalcomponent *e = FirstEvent(root);
    if (!e) {
        printf("{\"error\":\"no event\"}\n");
    } else {
        printf("{\"uid\":");
        JsonString(icalcomponent_get_uid(e));
        printf(",");
        icalproperty *ps = icalcomponent_get_first_property(e, ICAL_DTSTART_PROPERTY);
        Time("start", icalcomponent_get_dtstart(e), ps);
        printf(",");
        Time("end", icalcomponent_get_dtend(e), icalcomponent_get_first_property(e, ICAL_DTEND_PROPERTY));
        printf(",\"summary\":");
        JsonString(icalcomponent_get_summary(e));
        icalproperty *rp = icalcomponent_get_first_property(e, ICAL_RRULE_PROPERTY);
        printf(",\"rrule\":");
        /* The rule text sits in a buffer that libical manages, so it is printed at once and not
           freed here. */
        JsonString(rp ? icalproperty_get_value_as_string(rp) : "");
        printf(",\"exdates\":[");
        int first = 1;
        for (icalproperty *p = icalcomponent_get_first_property(e, ICAL_EXDATE_PROPERTY); p;
             p = icalcomponent_get_next_property(e, ICAL_EXDATE_PROPERTY)) {
            char wall[16];
            Wall(icalproperty_get_exdate(p), wall);
            printf("%s\"%s\"", first ? "" : ",", wall);
            first = 0;
        }
        printf("],\"heat\":");
        JsonString(XValue(e, "X-VESK-HEAT"));
        printf(",\"source\":");
        JsonString(XValue(e, "X-VESK-SOURCE"));
        printf("}\n");
    }
    /* The event, its properties and their strings live inside root, so it is freed only after
       everything has been printed. */
    if (root)
        icalcomponent_free(root);
    free(text);
}

static struct icaltimetype FromWall(const char *wall)
{
    struct icaltimetype t = icaltime_from_string(wall);
    return t;
}

/* The occurrences of the first event's rule in [from, to); count them, and
 * print them when asked. */
static int ExpandEvent(icalcomponent *e, struct icaltimetype from, struct icaltimetype to, int print)
{
    int n = 0;
    /* The brackets are printed even when there is no event or no rule, so such a file still gives
       a line, with an empty list. */
    if (print)
        printf("{\"occ\":[");
    if (e) {
        struct icaltimetype start = icalcomponent_get_dtstart(e);
        icalproperty *rp = icalcomponent_get_first_property(e, ICAL_RRULE_PROPERTY);
        /* The exception dates are gathered once, before the rule is walked, and the loop's bound
           keeps the writes inside the array. */
        struct icaltimetype ex[256];
        int exn = 0;
        for (icalproperty *p = icalcomponent_get_first_property(e, ICAL_EXDATE_PROPERTY); p && exn < 256;
             p = icalcomponent_get_next_property(e, ICAL_EXDATE_PROPERTY))
            ex[exn++] = icalproperty_get_exdate(p);
        /* Only a rule yields occurrences: an event without one counts 0, even if its own start
           lies in the window. */
        if (rp) {
            struct icalrecurrencetype recur = icalproperty_get_rrule(rp);
            icalrecur_iterator *it = icalrecur_iterator_new(recur, start);
            /* The walk begins at the event's start rather than at from, since a COUNT or INTERVAL
               in the rule is reckoned from there. Occurrences come in ascending order. The 5000
               limit applies to those counted, not to those skipped, and a failed iterator gives a
               null time that ends the loop at once. */
            for (struct icaltimetype t = it ? icalrecur_iterator_next(it) : icaltime_null_time();
                 !icaltime_is_null_time(t) && n < 5000; t = icalrecur_iterator_next(it)) {
                /* The end is exclusive, and this break is what stops a rule without an end. For a
                   daily 09:00 rule from 1 January and a window from 3 January 00:00 to 5 January
                   00:00, the 1st and 2nd are skipped, the 3rd and 4th counted, and the 5th breaks
                   out: n is 2. */
                if (icaltime_compare(t, to) >= 0)
                    break;
                if (icaltime_compare(t, from) < 0)
                    continue;
                /* An occurrence is dropped when it compares equal to an exception date as a point
                   in time; the search stops at the first match. */
                int excluded = 0;
                for (int i = 0; i < exn && !excluded; i++)
                    excluded = icaltime_compare(t, ex[i]) == 0;
                if (excluded)
                    continue;
                if (print) {
                    char wall[16];
                    Wall(t, wall);
                    /* n still holds the number printed before this one, so the comma is left out
                       for the first kept occurrence, however many were skipped ahead of it. */
                    printf("%s\"%s\"", n ? "," : "", wall);
                }
                n++;
            }
            if (it)
                icalrecur_iterator_free(it);
        }
    }
    if (print)
        printf("]}\n");
    return n;
}

/* Parses, expands and frees a single file. A file that cannot be read or parsed passes on as a
   NULL event and so counts 0. */
static int Expand(const char *path, struct icaltimetype from, struct icaltimetype to, int print)
{
    char *text = ReadFile(path);
    icalcomponent *root = text ? icalparser_parse_string(text) : NULL;
    const int n = ExpandEvent(FirstEvent(root), from, to, print);
    if (root)
        icalcomponent_free(root);
    free(text);
    return n;
}

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "parse") == 0) {
        for (int i = 2; i < argc; i++)
            Parse(argv[i]);
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "expand") == 0) {
        const struct icaltimetype from = FromWall(argv[2]), to = FromWall(argv[3]);
        for (int i = 4; i < argc; i++)
            (void)Expand(argv[i], from, to, 1);
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "time") == 0) {
        const struct icaltimetype from = FromWall(argv[2]), to = FromWall(argv[3]);
        char line[4096];
        char **texts = NULL;
        int count = 0;
        while (fgets(line, sizeof line, stdin)) {
            /* Removes the newline that fgets keeps, which would otherwise become part of the file
               name; a last line without one is left as it is. */
            line[strcspn(line, "\n")] = 0;
            texts = realloc(texts, sizeof(char *) * (size_t)(count + 1));
            /* A file that cannot be read keeps its slot as NULL, so texts and roots share the same
               indexes. */
            texts[count++] = ReadFile(line);
        }
        icalcomponent **roots = calloc((size_t)count, sizeof *roots);
        /* All parsing for the expansion runs happens before the first clock reading, so
           expand_seconds covers neither file reading nor parsing. */
        for (int i = 0; i < count; i++)
            roots[i] = texts[i] ? icalparser_parse_string(texts[i]) : NULL;
        const int rounds = atoi(argv[4]);
        struct timespec a, b, c;
        long total = 0;
        clock_gettime(CLOCK_MONOTONIC, &a);
        /* Nothing is printed inside the timed loop. total adds up over all rounds: 3 rounds of 2
           files with 10 occurrences each give 60. */
        for (int r = 0; r < rounds; r++)
            for (int i = 0; i < count; i++)
                total += ExpandEvent(FirstEvent(roots[i]), from, to, 0);
        /* This reading ends the expansion time and starts the parse and write time. */
        clock_gettime(CLOCK_MONOTONIC, &b);
        long bytes = 0;
        for (int i = 0; i < count; i++) {
            icalcomponent *root = texts[i] ? icalparser_parse_string(texts[i]) : NULL;
            if (root) {
                /* The _r variant hands over a string that the caller must free, so memory does not
                   pile up over a long list. Its length goes into bytes. */
                char *out = icalcomponent_as_ical_string_r(root);
                bytes += out ? (long)strlen(out) : 0;
                free(out);
                icalcomponent_free(root);
            }
        }
        clock_gettime(CLOCK_MONOTONIC, &c);
        /* The nanosecond difference may be negative and then corrects the seconds: from 10.9 to
           12.1 is 2 - 0.8 = 1.2. */
        printf("{\"expand_seconds\":%.6f,\"parse_write_seconds\":%.6f,\"occurrences\":%ld,\"bytes\":%ld}\n",
               (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9,
               (double)(c.tv_sec - b.tv_sec) + (double)(c.tv_nsec - b.tv_nsec) / 1e9, total, bytes);
        for (int i = 0; i < count; i++) {
            if (roots[i])
                icalcomponent_free(roots[i]);
            free(texts[i]);
        }
        free(roots);
        free(texts);
        return 0;
    }
    fprintf(stderr, "usage: ical_peer parse FILE... | expand FROM TO FILE... | time FROM TO N\n");
    return 2;
}
