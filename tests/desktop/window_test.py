"""Runs tests of vyr_desktop's real window under Xvfb, driven through WebKitWebDriver.

Run by CTest inside xvfb-run. Arguments: the program's path, a folder for artifacts (the window's
screenshot is written there as window.png), then the test classes to run as module.Class
(window_calls_test.WindowTest, window_long_calls_test.LongCallTest, window_exit_test.ExitTest,
window_save_test.SaveTest, window_end_test.EndTest).
"""
import sys

import window_support

if __name__ == "__main__":
    window_support.main(sys.argv)
