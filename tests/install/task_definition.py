"""task_definition.py TASK_XML SCRIPT_NAME

Fails (exit 1, one line per fault) unless TASK_XML is a well-formed Task
Scheduler definition in the schema's namespace that runs as SYSTEM
(S-1-5-18), once a day from a CalendarTrigger with a RandomDelay, and whose
one action runs SCRIPT_NAME with the share as its argument.
"""
import re
import sys
import xml.etree.ElementTree as ElementTree

NAMESPACE = "http://schemas.microsoft.com/windows/2004/02/mit/task"
# An xs:duration of days, hours, minutes and seconds, as Task Scheduler
# writes them (PT4H, P1DT30M).
DURATION = re.compile(r"^P(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)S)?)?$")


def tag(name):
    return "{%s}%s" % (NAMESPACE, name)


def text_of(parent, path):
    """The stripped text of the one element at path under parent, or None."""
    found = parent.findall("/".join(tag(step) for step in path.split("/")))
    if len(found) != 1 or found[0].text is None:
        return None
    return found[0].text.strip()


def duration_seconds(text):
    match = DURATION.match(text or "")
    if not match or text in ("P", "PT") or text.endswith("T"):
        return None
    days, hours, minutes, seconds = (int(part or 0) for part in match.groups())
    return ((days * 24 + hours) * 60 + minutes) * 60 + seconds


def faults(task, script_name):
    if task.tag != tag("Task"):
        return ["the root is %s, not Task in %s" % (task.tag, NAMESPACE)]
    found = []
    principals = task.findall(tag("Principals") + "/" + tag("Principal"))
    if len(principals) != 1 or text_of(principals[0], "UserId") != "S-1-5-18":
        found.append("not one Principal whose UserId is S-1-5-18 (SYSTEM)")
    actions = task.find(tag("Actions"))
    context = actions.get("Context") if actions is not None else None
    if context is not None and (len(principals) != 1 or principals[0].get("id") != context):
        found.append("the actions' Context %s names no Principal" % context)

    triggers = task.find(tag("Triggers"))
    calendar = triggers.findall(tag("CalendarTrigger")) if triggers is not None else []
    if len(triggers if triggers is not None else []) != 1 or len(calendar) != 1:
        found.append("not exactly one trigger, a CalendarTrigger")
    else:
        trigger = calendar[0]
        if text_of(trigger, "ScheduleByDay/DaysInterval") != "1":
            found.append("the CalendarTrigger is not daily (ScheduleByDay/DaysInterval 1)")
        if not text_of(trigger, "StartBoundary"):
            found.append("the CalendarTrigger has no StartBoundary")
        delay = duration_seconds(text_of(trigger, "RandomDelay"))
        if not delay:
            found.append("the CalendarTrigger has no RandomDelay of a positive duration")
        enabled = text_of(trigger, "Enabled")
        if enabled not in (None, "true"):
            found.append("the CalendarTrigger is disabled")
    if text_of(task, "Settings/Enabled") not in (None, "true"):
        found.append("the task is disabled")

    executions = actions.findall(tag("Exec")) if actions is not None else []
    if actions is None or len(actions) != 1 or len(executions) != 1:
        found.append("not exactly one action, an Exec")
    else:
        command = (text_of(executions[0], "Command") or "").strip('"')
        if not command.lower().endswith("\\" + script_name.lower()):
            found.append("the Exec command %r does not run %s" % (command, script_name))
        if not (text_of(executions[0], "Arguments") or "").startswith("\\\\"):
            found.append("the Exec arguments name no share (\\\\SERVER\\SHARE)")
    return found


def main():
    path, script_name = sys.argv[1], sys.argv[2]
    try:
        task = ElementTree.parse(path).getroot()
    except (ElementTree.ParseError, OSError) as error:
        print("%s: not well-formed XML: %s" % (path, error))
        return 1
    found = faults(task, script_name)
    for fault in found:
        print("%s: %s" % (path, fault))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
