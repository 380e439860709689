@echo off
rem Fallback start of the Quillmesh Connector, for when the launcher cannot
rem start it: runs the bundled Python on the connector script from this
rem folder, whatever folder it was started from.
setlocal
cd /d "%~dp0"
title Quillmesh Connector
"%~dp0py\python.exe" "%~dp0quillmesh-connector.py"
rem Any status but 0 is a failure: a crash gives a negative one.
if %errorlevel% neq 0 (
    echo.
    echo The Quillmesh Connector ended with an error ^(exit code %errorlevel%^).
    echo See the messages above.
    pause
)
