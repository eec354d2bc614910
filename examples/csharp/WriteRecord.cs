// Leaves one survey record through ZentorAppInfo, from C# (.NET or Mono).
// CharSet.Unicode passes a string as UTF-16 on every system, which is what
// WriteAppInfoW takes; CharSet.Auto would pass 8-bit text outside Windows.
using System;
using System.Runtime.InteropServices;

static class ZentorAppInfo
{
    [DllImport("ZentorAppInfo.dll", EntryPoint = "WriteAppInfoW", CharSet = CharSet.Unicode)]
    static extern int WriteAppInfoWindows(string fileName, string reserved, string appInfo);

    [DllImport("libzentor-appinfo.so.3", EntryPoint = "WriteAppInfoW", CharSet = CharSet.Unicode)]
    static extern int WriteAppInfoPort(string fileName, string reserved, string appInfo);

    // 1 when the record was written, 0 when not.
    public static int Write(string fileName, string surveyText)
    {
        if (Environment.OSVersion.Platform == PlatformID.Win32NT)
            return WriteAppInfoWindows(fileName, null, surveyText);
        return WriteAppInfoPort(fileName, null, surveyText);
    }
}

static class Program
{
    static int Main()
    {
        int written = ZentorAppInfo.Write("setup.xml", "Grüße from C# ✓");
        Console.WriteLine("WriteAppInfoW: " + written);
        return written == 1 ? 0 : 1;
    }
}
