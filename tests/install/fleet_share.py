#!/usr/bin/env python3
"""The fleet of fleet_to_page.sh: its machine folders, and what the
collector's database and page must then hold.

  fleet_share.py layout SEEDS PCS SHARE MACHINES THROUGH_COPY NOW EXPECTED
      Machine n (PC-0001 ... PC-MACHINES) holds 1 + n % 6 of the record
      files in SEEDS, taken in turn from the n-th (in name order), each a
      copy with a modification time of its own: every tenth machine from
      the third on (n % 10 == 3) went quiet, its newest record 31 days and
      n hours before NOW (seconds since the epoch), the others' newest is n
      minutes old. Machines 1 to THROUGH_COPY get their files in
      PCS/NAME/KestrinZentor, the data folder of that PC for the copy step
      to take to the share; the others straight in SHARE/NAME. Writes the
      sites, their record counts and the quiet ones (newest first) to the
      JSON file EXPECTED.

  fleet_share.py check DB PAGE EXPECTED SEEDS SHARE [--renamed OLD=NEW]
                       [--kept] [--run added,unchanged,pruned]
      Fails unless the database DB holds a site per machine folder with
      each site's record count, every record checks out with its seed's
      survey text and the share's files are the seeds' bytes; the quiet
      sites (newest record older than 30 days before the page was made)
      are exactly the expected ones, newest first, in the database and in
      the page PAGE; the page counts the records and sites and lists the
      busiest 50 sites and one row "N others" that makes up the totals.
      --renamed: machine folder OLD is now NEW (with --kept its old site's
      rows are still there); --run: the counts of the database's last run.
"""
import argparse
import calendar
import filecmp
import json
import os
import re
import shutil
import sqlite3
import sys
import time

QUIET_AFTER_DAYS = 30
SITES_SHOWN = 50


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def machine_name(n):
    return "PC-%04d" % n


def layout(args):
    seeds = sorted(os.listdir(args.seeds))
    sites, newest = {}, {}
    for n in range(1, args.machines + 1):
        name = machine_name(n)
        if n <= args.through_copy:
            folder = os.path.join(args.pcs, name, "KestrinZentor")
        else:
            folder = os.path.join(args.share, name)
        os.makedirs(folder)
        quiet = n % 10 == 3
        count = 1 + n % 6
        for j in range(count):
            seed = seeds[(n + j) % len(seeds)]
            target = os.path.join(folder, seed)
            shutil.copyfile(os.path.join(args.seeds, seed), target)
            if quiet:
                at = args.now - 31 * 86400 - n * 3600 - j * 60
            else:
                at = args.now - n * 60 - j
            os.utime(target, (at, at))
        sites[name] = count
        if quiet:
            newest[name] = args.now - 31 * 86400 - n * 3600
    quiet_sites = sorted(newest, key=lambda name: -newest[name])
    with open(args.expected, "w") as out:
        json.dump({"sites": sites, "quiet": quiet_sites}, out)
    print("%d machine folders, %d records, %d quiet, %d for the copy step"
          % (len(sites), sum(sites.values()), len(quiet_sites), args.through_copy))


def seed_payloads(db, seeds):
    """The survey text of each seed, as the database holds it for the
    files of its name."""
    payloads = {}
    for name in os.listdir(seeds):
        rows = db.execute("SELECT DISTINCT payload FROM records WHERE path LIKE ?",
                          ("%/" + name,)).fetchall()
        if len(rows) != 1:
            fail("the files named %s hold %d survey texts, not one" % (name, len(rows)))
        payloads[name] = rows[0][0]
    return payloads


def page_rows(page, section, pattern):
    found = re.search(r'<section id="%s">(.*?)</section>' % section, page, re.S)
    if not found:
        fail("the page has no section %s" % section)
    return [match.groups() for match in re.finditer(pattern, found.group(1))]


def page_total(page, name):
    found = re.search(r'id="%s">([0-9]+)<' % name, page)
    return int(found.group(1)) if found else None


def check(args):
    with open(args.expected) as source:
        expected = json.load(source)
    sites, quiet = expected["sites"], expected["quiet"]
    if args.renamed:
        old, new = args.renamed.split("=", 1)
        if old in quiet:
            fail("the renamed machine %s is one of the quiet ones" % old)
        sites[new] = sites[old]
        if not args.kept:
            del sites[old]
    folders = set(os.listdir(args.share))
    on_share = set(sites) - ({old} if args.renamed and args.kept else set())
    if folders != on_share:
        fail("the share holds %d machine folders, not the %d expected (%s)"
             % (len(folders), len(on_share), sorted(folders ^ on_share)[:5]))
    for folder in sorted(folders):
        for name in os.listdir(os.path.join(args.share, folder)):
            if not filecmp.cmp(os.path.join(args.share, folder, name),
                               os.path.join(args.seeds, name), shallow=False):
                fail("%s/%s is not its seed's bytes" % (folder, name))

    db = sqlite3.connect("file:%s?mode=ro" % args.db, uri=True)
    found = dict(db.execute("SELECT site, count(*) FROM records GROUP BY site"))
    if found != sites:
        wrong = sorted(set(found.items()) ^ set(sites.items()))[:6]
        fail("the database holds %d sites (%d records), expected %d (%d records); "
             "first differences (site, count): %s"
             % (len(found), sum(found.values()), len(sites), sum(sites.values()), wrong))
    damaged = db.execute("SELECT count(*) FROM records WHERE ok = 0").fetchone()[0]
    if damaged:
        fail("%d records have findings" % damaged)
    payloads = seed_payloads(db, args.seeds)
    for path, payload in db.execute("SELECT path, payload FROM records"):
        if payload != payloads[os.path.basename(path)]:
            fail("%s holds survey text %r" % (path, payload))

    with open(args.page, encoding="utf-8") as source:
        page = source.read()
    made = re.search(r'id="made-at">([0-9T:-]+Z)<', page)
    if not made:
        fail("the page does not say when it was made")
    cutoff = calendar.timegm(time.strptime(made.group(1), "%Y-%m-%dT%H:%M:%SZ")) \
        - QUIET_AFTER_DAYS * 86400
    quiet_in_db = [site for (site,) in db.execute(
        "SELECT site FROM records GROUP BY site HAVING max(mtime_ns) < ? "
        "ORDER BY max(mtime_ns) DESC", (cutoff * 10**9,))]
    if quiet_in_db != quiet:
        fail("the database's quiet sites are %s..., expected %s..."
             % (quiet_in_db[:5], quiet[:5]))
    quiet_on_page = [site for site, _, _ in page_rows(
        page, "quiet", r'<tr data-site="([^"]*)" data-newest="([^"]*)" data-count="([0-9]+)"')]
    if quiet_on_page != quiet:
        fail("the page's quiet sites are %s..., expected %s..." % (quiet_on_page[:5], quiet[:5]))

    total = sum(sites.values())
    if page_total(page, "records-total") != total or page_total(page, "sites-total") != len(sites):
        fail("the page counts %s records and %s sites, not %d and %d"
             % (page_total(page, "records-total"), page_total(page, "sites-total"),
                total, len(sites)))
    shown = page_rows(page, "sites", r'<tr data-site="([^"]*)" data-count="([0-9]+)"')
    busiest = sorted(sites.values(), reverse=True)[:SITES_SHOWN]
    if sorted((int(count) for _, count in shown), reverse=True) != busiest:
        fail("the page's busiest sites count %s" % [count for _, count in shown])
    others = page_rows(page, "sites", r'<tr data-others="([0-9]+)" data-count="([0-9]+)"')
    wanted = [(str(len(sites) - SITES_SHOWN), str(total - sum(busiest)))]
    if others != wanted:
        fail("the page's others row is %s, expected %s" % (others, wanted))

    if args.run:
        last = db.execute("SELECT added, unchanged, pruned FROM collect_runs "
                          "ORDER BY run DESC LIMIT 1").fetchone()
        if ",".join(map(str, last)) != args.run:
            fail("the last run added, left and pruned %s, expected %s" % (last, args.run))
    print("database and page: %d sites, %d records, %d quiet, %s others (%s records)"
          % (len(sites), total, len(quiet), wanted[0][0], wanted[0][1]))


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    made = commands.add_parser("layout")
    for name in ("seeds", "pcs", "share"):
        made.add_argument(name)
    made.add_argument("machines", type=int)
    made.add_argument("through_copy", type=int)
    made.add_argument("now", type=int)
    made.add_argument("expected")
    checked = commands.add_parser("check")
    for name in ("db", "page", "expected", "seeds", "share"):
        checked.add_argument(name)
    checked.add_argument("--renamed")
    checked.add_argument("--kept", action="store_true")
    checked.add_argument("--run")
    args = parser.parse_args()
    layout(args) if args.command == "layout" else check(args)


if __name__ == "__main__":
    main()
