; Tarrowvane's Windows installer: a per-user installation (no elevation) of the program and its
; page files side by side, with a Start-menu shortcut and an uninstaller. It takes the switches
; the updater starts it with: "/VERYSILENT" (no window at all), "/SUPPRESSMSGBOXES" (no message
; box), "/NORESTART" (never a reboot), "/MINIMIZED" (the program was running hidden) and
; "/D=<folder>" (the running program's folder, last); NSIS's own "/S" works too. A running copy is
; closed in order first (install and uninstall; asked first when a window is shown); a silent
; installation starts the program again, as it was started, whether it succeeded, failed or was
; refused.
;
; Only files this installer wrote are ever replaced or removed, each by name: their names are kept
; in the folder (Uninstall.files), and a folder holding another file of the same name as one of
; ours is refused. The new version is unpacked beside the old one first and then swapped in, name
; by name; when one name cannot be swapped (a file held open), the old files are put back, so the
; folder holds one whole version, never a mix. An older setup asks (or, silent, refuses) before it
; replaces a newer program.
;
; Two runs of makensis: -DMAKE_UNINSTALLER=<Uninstall.exe> makes the uninstaller alone (with its own
; version texts; the installer it makes is thrown away), then the setup packs that uninstaller:
; makensis -DVERSION=x.y.z -DPROGRAM=<tarrowvane.exe> -DPAGES=<web folder> -DNAMES=<pages .nsh>
;          -DUNINSTALLER=<Uninstall.exe> -DOUTFILE=<setup.exe>
; A 64-bit installer for the 64-bit program (and for hosts that run only 64-bit programs).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "TextFunc.nsh"
!include "WinMessages.nsh"
!include "WordFunc.nsh"
; TV_PAGES: the page files, by name.
!include "${NAMES}"

!define APP "Tarrowvane"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarrowvane"
; Where Task Manager and Settings keep a start-with-Windows entry's enabled or disabled mark.
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\StartupFolder"
; The names of the files an installation wrote, one a line, kept beside them.
!define LIST "Uninstall.files"
; The new version unpacked before the swap, and the old files while it is swapped in.
!define NEW "$INSTDIR\.tarrowvane-new"
!define OLD "$INSTDIR\.tarrowvane-old"
; The running program's hidden tray window: closing it quits the program in order.
!define TRAY_CLASS "TarrowvaneTrayWindow"
; The program's quit waits up to 10 s for its services; this leaves it room: 80 waits of 250 ms.
!define QUIT_POLLS 80
; OpenProcess rights: SYNCHRONIZE (to wait for its end) and PROCESS_QUERY_LIMITED_INFORMATION (its file).
!define WAIT_RIGHTS 0x101000
!define STILL_RUNNING "Tarrowvane is still running and could not be closed.$\r$\n$\r$\nQuit it from its tray icon, then run this again."
!define ELEVATED "Tarrowvane is installed for your own user account, without administrator rights.$\r$\n$\r$\nThis was started as administrator, so it would use the administrator's profile instead of yours. Run it again without $\"Run as administrator$\"."
!define NOT_WRITABLE "Tarrowvane cannot be installed in this folder: you cannot write to it without administrator rights.$\r$\n$\r$\nChoose a folder of your own, such as the one proposed at first."

!ifdef MAKE_UNINSTALLER
  !define UN "un."
  !define DESCRIPTION "${APP} Uninstaller"
  ; The uninstaller, once made, is copied out for the setup to pack.
  !uninstfinalize 'cp "%1" "${MAKE_UNINSTALLER}"'
!else
  !define UN ""
  !define DESCRIPTION "${APP} Setup"
!endif

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
; A later installation (an update among them) goes where the user put the first one.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow
; A file that cannot be written fails the installation (a silent one would skip it otherwise).
AllowSkipFiles off

!define MUI_ICON "${PAGES}/favicon.ico"
!define MUI_UNICON "${PAGES}/favicon.ico"
!define MUI_ABORTWARNING

!ifdef MAKE_UNINSTALLER
  !define MUI_PAGE_CUSTOMFUNCTION_LEAVE un.ConfirmClose
  !insertmacro MUI_UNPAGE_CONFIRM
  !insertmacro MUI_UNPAGE_INSTFILES
!else
  ; The folder page's checks are made when the user leaves it, each with its own message.
  !define MUI_DIRECTORYPAGE_VERIFYONLEAVE
  !define MUI_PAGE_CUSTOMFUNCTION_LEAVE LeaveDirectory
  !insertmacro MUI_PAGE_DIRECTORY
  !insertmacro MUI_PAGE_INSTFILES
  !define MUI_FINISHPAGE_RUN "$INSTDIR\tarrowvane.exe"
  !define MUI_FINISHPAGE_RUN_TEXT "Run ${APP}"
  !insertmacro MUI_PAGE_FINISH
!endif
!insertmacro MUI_LANGUAGE "English"

; Version resource: the setup's, or (in the run that makes it) the uninstaller's.
; The project names no copyright holder, so there is no copyright line.
!pragma warning disable 9100
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${APP}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${DESCRIPTION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"

; Every file an installation writes, by name: the operation OP on each.
!macro TV_NAMES OP
  !insertmacro ${OP} "tarrowvane.exe"
  !insertmacro TV_PAGES ${OP}
  !insertmacro ${OP} "Uninstall.exe"
  !insertmacro ${OP} "${LIST}"
!macroend
; An operation on one name: the function FUNC, with the name in $Name.
!macro NAME_CALL FUNC NAME
  StrCpy $Name "${NAME}"
  Call ${FUNC}
!macroend

; 1 once the user agreed to close a running copy (asked once per run).
Var CloseAgreed
; 1 when a running copy would not quit: it is left running, nothing is started.
Var StillRunning
; 1 once this run closed a running copy: a failure starts it again.
Var Closed
; Waits so far, and the tray window last asked to close.
Var Polls
Var Asked
; Scratch values of the window and process searches.
Var Hwnd
Var Pid

; A process's elevation: $R1 is 2 (TokenElevationTypeFull) for an elevated token, 1 or 3 for one
; that is not, 0 when its token cannot be read. $R0 is the process handle.
Function ${UN}ElevationType
  StrCpy $R1 0
  System::Call 'advapi32::OpenProcessToken(p R0, i 8, *p .R2) i .R3'
  ${If} $R3 != 0
    ; TokenElevationType is 18.
    System::Call 'advapi32::GetTokenInformation(p R2, i 18, *i .R4, i 4, *i .R5) i .R3'
    ${If} $R3 != 0
      StrCpy $R1 $R4
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p R2)'
  ${EndIf}
FunctionEnd

; Started elevated while the user's desktop is not (a prompt's "Run as administrator", or an
; administrator's credentials typed in by a standard user), the installation would go to that
; account's profile and registry, and the program would run elevated: refused, with status 3.
; With UAC off every process is equally privileged, and nothing is refused. $R0 is 1 when refused.
Function ${UN}IsRefusedElevated
  StrCpy $R0 0
  System::Call 'kernel32::GetCurrentProcess() p .R0'
  Call ${UN}ElevationType
  StrCpy $R0 0
  ${If} $R1 != 2
    Return
  ${EndIf}
  System::Call 'user32::GetShellWindow() p .R6'
  ${If} $R6 == 0
    Return
  ${EndIf}
  StrCpy $R7 0
  System::Call 'user32::GetWindowThreadProcessId(p R6, *i .R7) i'
  ; PROCESS_QUERY_LIMITED_INFORMATION; a shell whose token we cannot read runs as someone else.
  System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i R7) p .R0'
  StrCpy $R1 0
  ${If} $R0 != 0
    Call ${UN}ElevationType
    System::Call 'kernel32::CloseHandle(p R0)'
  ${EndIf}
  StrCpy $R0 0
  ${If} $R1 != 2
    StrCpy $R0 1
  ${EndIf}
FunctionEnd

; Whether process $Pid was started from the installation folder's program: $R7 1 or 0. $R6 is
; its handle (opened to wait for its end) when it was, else 0.
Function ${UN}FromFolder
  StrCpy $R7 0
  System::Call 'kernel32::OpenProcess(i ${WAIT_RIGHTS}, i 0, i $Pid) p .R6'
  ${If} $R6 == 0
    Return
  ${EndIf}
  StrCpy $R5 ""
  System::Call 'kernel32::QueryFullProcessImageNameW(p R6, i 0, w .R5, *i ${NSIS_MAX_STRLEN}) i'
  ; Compared without regard to case, as Windows compares paths.
  ${If} $R5 == "$INSTDIR\tarrowvane.exe"
    StrCpy $R7 1
  ${Else}
    System::Call 'kernel32::CloseHandle(p R6)'
    StrCpy $R6 0
  ${EndIf}
FunctionEnd

; The next visible dialog window (a message box, among others) on the desktop after $Hwnd, or 0;
; $Pid is its process.
Function ${UN}NextDialog
  ${Do}
    System::Call 'user32::FindWindowExW(p 0, p $Hwnd, w "#32770", p 0) p .s'
    Pop $Hwnd
    ${If} $Hwnd == 0
      Return
    ${EndIf}
    System::Call 'user32::IsWindowVisible(p $Hwnd) i .s'
    Pop $R5
  ${LoopUntil} $R5 != 0
  StrCpy $Pid 0
  System::Call 'user32::GetWindowThreadProcessId(p $Hwnd, *i .s) i'
  Pop $Pid
FunctionEnd

; Whether process $R4 shows a message box: $R3 1 or 0. A second start of the program shows its
; "already running" box and ends when it is answered: it is no running copy.
Function ${UN}ShowsBox
  StrCpy $R3 0
  StrCpy $Hwnd 0
  ${Do}
    Call ${UN}NextDialog
    ${If} $Hwnd == 0
      Return
    ${EndIf}
  ${LoopUntil} $Pid == $R4
  StrCpy $R3 1
FunctionEnd

; The running program's process: its tray window's, else one started from the installation folder
; that shows no message box (for example one that has closed its window and is still stopping).
; $R0 is its handle, opened to wait for its end, or 0.
Function ${UN}FindRunning
  StrCpy $R0 0
  FindWindow $R1 "${TRAY_CLASS}"
  ${If} $R1 != 0
    StrCpy $R2 0
    System::Call 'user32::GetWindowThreadProcessId(p R1, *i .R2) i'
    System::Call 'kernel32::OpenProcess(i ${WAIT_RIGHTS}, i 0, i R2) p .R0'
    ${If} $R0 != 0
      Return
    ${EndIf}
  ${EndIf}
  ; Process ids, 4 bytes each; the buffer holds far more than a machine runs.
  System::Alloc 65536
  Pop $R1
  System::Call 'kernel32::K32EnumProcesses(p R1, i 65536, *i .R2) i .R3'
  ${If} $R3 != 0
    IntOp $R2 $R2 / 4
    StrCpy $R8 0
    ${While} $R8 < $R2
      IntOp $R4 $R8 * 4
      IntPtrOp $R4 $R1 + $R4
      System::Call '*$R4(i .R4)'
      StrCpy $Pid $R4
      Call ${UN}FromFolder
      ${If} $R7 == 1
        Call ${UN}ShowsBox
        ${If} $R3 == 0
          StrCpy $R0 $R6
          ${Break}
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p R6)'
      ${EndIf}
      IntOp $R8 $R8 + 1
    ${EndWhile}
  ${EndIf}
  System::Free $R1
FunctionEnd

; Asks once, in an interactive run, before a running copy is closed; Cancel keeps it running and
; stops here (on a page: the user stays on it).
Function ${UN}ConfirmClose
  ${If} ${Silent}
  ${OrIf} $CloseAgreed == 1
    Return
  ${EndIf}
  Call ${UN}FindRunning
  ${If} $R0 == 0
    Return
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p R0)'
  MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "Tarrowvane is running and will be closed to continue: a stream going through it stops, and viewers see it end.$\r$\n$\r$\nClose Tarrowvane now?" /SD IDOK IDOK agreed
  Abort
agreed:
  StrCpy $CloseAgreed 1
FunctionEnd

; Closes the running program in order, as its tray menu's "Quit" does: WM_CLOSE to its window,
; then a wait on its process (and on any copy still stopping) for the whole of its quit time. Any
; copy left running (one that ignores the request or does not end in time) is a clear failure,
; before anything changed. A second start's box is left for the user to answer.
Function ${UN}CloseRunning
  Call ${UN}ConfirmClose
  StrCpy $Polls 0
  StrCpy $Asked 0
  ${Do}
    Call ${UN}FindRunning
    ${If} $R0 == 0
      Return
    ${EndIf}
    FindWindow $R1 "${TRAY_CLASS}"
    ${If} $R1 != 0
    ${AndIf} $R1 != $Asked
      StrCpy $Asked $R1
      StrCpy $Closed 1
      SendMessage $R1 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    ${EndIf}
    System::Call 'kernel32::WaitForSingleObject(p R0, i 250) i'
    System::Call 'kernel32::CloseHandle(p R0)'
    IntOp $Polls $Polls + 1
  ${LoopUntil} $Polls >= ${QUIT_POLLS}
  StrCpy $StillRunning 1
  MessageBox MB_OK|MB_ICONSTOP "${STILL_RUNNING}" /SD IDOK
  Abort "${APP} is still running"
FunctionEnd

!ifdef MAKE_UNINSTALLER

Function un.onInit
  Call un.IsRefusedElevated
  ${If} $R0 == 1
    MessageBox MB_OK|MB_ICONSTOP "${ELEVATED}" /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
FunctionEnd

!macro UN_DELETE NAME
  Delete "$INSTDIR\${NAME}"
  ; Left by an installation cut short.
  Delete "${NEW}\${NAME}"
  Delete "${OLD}\${NAME}"
!macroend

; Removes what the installer wrote, each by name: a file of the user's in the folder stays, and
; the folder with it. The user's settings stay.
Section "Uninstall"
  Call un.CloseRunning
  !insertmacro TV_NAMES UN_DELETE
  RMDir "${NEW}"
  RMDir "${OLD}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP}.lnk"
  ; A start-with-Windows shortcut would point at the removed program; its enabled mark goes too.
  Delete "$SMSTARTUP\${APP}.lnk"
  DeleteRegValue HKCU "${APPROVED_KEY}" "${APP}.lnk"
  ; Downloaded installers (and downloads cut short) go with the program.
  Delete "$LOCALAPPDATA\${APP}\updates\Tarrowvane-Setup-*"
  Delete "$LOCALAPPDATA\${APP}\updates\.Tarrowvane-download-*"
  RMDir "$LOCALAPPDATA\${APP}\updates"
  RMDir "$LOCALAPPDATA\${APP}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; Never run: its presence makes makensis build the uninstaller.
Section
  WriteUninstaller "$EXEDIR\Uninstall.exe"
SectionEnd

!else

; The file name an operation works on.
Var Name
; The nearest folder that exists, from the installation folder up, or "" when none does.
Var Existing
; The names the installation already in the folder wrote (a copy of its list), or "".
Var Previous
; 1 when the folder holds an installation made before the names were kept: its names are ours.
Var Legacy
; The first name in the folder that is not ours, or "".
Var Foreign
; Why the folder cannot take this installation, or "".
Var Problem
; The name that could not be swapped, or "".
Var SwapFailed
; The folder that existed when this run began to create the installation folder, or "".
Var CreatedBelow
; What ForPrevious does with each listed name, and the list's handle.
Var Op
Var ListFile
Var Found

Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/VERYSILENT" $1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  Call IsRefusedElevated
  ${If} $R0 == 1
    MessageBox MB_OK|MB_ICONSTOP "${ELEVATED}" /SD IDOK
    ; An update refused here: the copy that started it runs again, as it ran.
    ${If} ${Silent}
      Call RestartProgram
    ${EndIf}
    SetErrorLevel 3
    Quit
  ${EndIf}
FunctionEnd

; The nearest folder that exists, from the installation folder up.
Function FindExisting
  StrCpy $Existing "$INSTDIR"
  ${DoUntil} ${FileExists} "$Existing\*.*"
    ${GetParent} "$Existing" $R2
    ${If} $R2 == ""
    ${OrIf} $R2 == $Existing
      StrCpy $Existing ""
      Return
    ${EndIf}
    StrCpy $Existing $R2
  ${Loop}
FunctionEnd

; Whether the user can write in the chosen folder, or (while it does not exist yet) in the nearest
; folder above it that exists: $R0 is 1 or 0. A file is made and removed again.
Function CheckWritable
  StrCpy $R0 0
  Call FindExisting
  ${If} $Existing == ""
    Return
  ${EndIf}
  ClearErrors
  FileOpen $R2 "$Existing\tarrowvane-write-check.tmp" w
  ${IfNot} ${Errors}
    FileClose $R2
    Delete "$Existing\tarrowvane-write-check.tmp"
    StrCpy $R0 1
  ${EndIf}
FunctionEnd

; Whether $Name is a plain file name (no folder part, no drive, no alias, no wildcard): $Found 1
; or 0. The list is a file in the user's folder: a line of it never reaches beyond the folder.
Function PlainName
  StrCpy $Found 0
  ${If} $Name == ""
  ${OrIf} $Name == "."
  ${OrIf} $Name == ".."
    Return
  ${EndIf}
  StrLen $R3 $Name
  StrCpy $R4 0
  ${While} $R4 < $R3
    StrCpy $R5 $Name 1 $R4
    ${If} $R5 == "\"
    ${OrIf} $R5 == "/"
    ${OrIf} $R5 == ":"
    ${OrIf} $R5 == "*"
    ${OrIf} $R5 == "?"
      Return
    ${EndIf}
    IntOp $R4 $R4 + 1
  ${EndWhile}
  StrCpy $Found 1
FunctionEnd

; The installation already in the folder: a copy of its list of names, or (made before the names
; were kept) its program and uninstaller.
Function ReadPrevious
  StrCpy $Previous ""
  StrCpy $Legacy 0
  ${If} ${FileExists} "$INSTDIR\${LIST}"
    InitPluginsDir
    Delete "$PLUGINSDIR\${LIST}"
    ClearErrors
    CopyFiles /SILENT /FILESONLY "$INSTDIR\${LIST}" "$PLUGINSDIR"
    ${IfNot} ${Errors}
      StrCpy $Previous "$PLUGINSDIR\${LIST}"
    ${EndIf}
  ${ElseIf} ${FileExists} "$INSTDIR\tarrowvane.exe"
  ${AndIf} ${FileExists} "$INSTDIR\Uninstall.exe"
    StrCpy $Legacy 1
  ${EndIf}
FunctionEnd

; Whether $Name was written by the installation already in the folder: $Found 1 or 0.
Function Listed
  StrCpy $Found $Legacy
  ${If} $Found == 1
  ${OrIf} $Previous == ""
    Return
  ${EndIf}
  ClearErrors
  FileOpen $ListFile "$Previous" r
  ${If} ${Errors}
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileRead $ListFile $R3
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${TrimNewLines} "$R3" $R3
    ${If} $R3 == $Name
      StrCpy $Found 1
      ${Break}
    ${EndIf}
  ${Loop}
  FileClose $ListFile
FunctionEnd

; Each plain name of the earlier installation's list, given to $Op's function.
Function ForPrevious
  ${If} $Previous == ""
    Return
  ${EndIf}
  ClearErrors
  FileOpen $ListFile "$Previous" r
  ${If} ${Errors}
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileRead $ListFile $Name
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${TrimNewLines} "$Name" $Name
    Call PlainName
    ${If} $Found == 1
      ${If} $Op == "backup"
        Call BackupName
      ${ElseIf} $Op == "restore"
        Call RestoreName
      ${Else}
        Call DropName
      ${EndIf}
    ${EndIf}
  ${Loop}
  FileClose $ListFile
FunctionEnd

Function CheckName
  ${If} $Foreign == ""
  ${AndIf} ${FileExists} "$INSTDIR\$Name"
    Call Listed
    ${If} $Found == 0
      StrCpy $Foreign $Name
    ${EndIf}
  ${EndIf}
FunctionEnd
!macro CHECK NAME
  !insertmacro NAME_CALL CheckName "${NAME}"
!macroend

; Whether the folder can take this installation: $Problem says why not.
Function CheckFolder
  StrCpy $Problem ""
  Call CheckWritable
  ${If} $R0 != 1
    StrCpy $Problem "${NOT_WRITABLE}"
    Return
  ${EndIf}
  Call ReadPrevious
  StrCpy $Foreign ""
  !insertmacro TV_NAMES CHECK
  ${If} $Foreign != ""
    StrCpy $Problem "This folder already holds a file named $\"$Foreign$\" that Tarrowvane did not put there, and installing here would replace it.$\r$\n$\r$\nChoose an empty folder or a new one, such as the one proposed at first."
  ${EndIf}
FunctionEnd

; Before a newer program in the folder is replaced by this older one, the user is asked (a silent
; run refuses): $R0 is 1 to go on, 0 when not.
Function CheckVersion
  StrCpy $R0 1
  ${IfNot} ${FileExists} "$INSTDIR\tarrowvane.exe"
    Return
  ${EndIf}
  ClearErrors
  GetDLLVersion "$INSTDIR\tarrowvane.exe" $R1 $R2
  ${If} ${Errors}
    Return
  ${EndIf}
  IntOp $R3 $R1 >> 16
  IntOp $R3 $R3 & 0xFFFF
  IntOp $R4 $R1 & 0xFFFF
  IntOp $R5 $R2 >> 16
  IntOp $R5 $R5 & 0xFFFF
  StrCpy $R6 "$R3.$R4.$R5"
  ${VersionCompare} "$R6" "${VERSION}" $R7
  ${If} $R7 == 1
    MessageBox MB_YESNO|MB_ICONEXCLAMATION|MB_DEFBUTTON2 "A newer version of Tarrowvane ($R6) is installed in this folder.$\r$\n$\r$\nReplace it with the older version ${VERSION}?" /SD IDNO IDYES +2
    StrCpy $R0 0
  ${EndIf}
FunctionEnd

; Leaving the folder page: a folder that is not valid, that the user cannot write, that holds a
; file of ours it did not get from us or that lacks the space keeps them on the page, saying why;
; so does a "No" to replacing a newer version; a running copy is closed only when the user agrees.
Function LeaveDirectory
  GetInstDirError $R0
  ${If} $R0 == 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "This is not a folder Tarrowvane can be installed in. Choose another one." /SD IDOK
    Abort
  ${EndIf}
  Call CheckFolder
  ${If} $Problem != ""
    MessageBox MB_OK|MB_ICONEXCLAMATION "$Problem" /SD IDOK
    Abort
  ${EndIf}
  GetInstDirError $R0
  ${If} $R0 == 2
    MessageBox MB_OK|MB_ICONEXCLAMATION "There is not enough free space on this drive. Free some space or choose another drive." /SD IDOK
    Abort
  ${EndIf}
  Call CheckVersion
  ${If} $R0 != 1
    Abort
  ${EndIf}
  Call ConfirmClose
FunctionEnd

; The operations of the swap on the name in $Name; the first failure stops each pass.
Function BackupName
  ${If} $SwapFailed == ""
  ${AndIf} ${FileExists} "$INSTDIR\$Name"
    ClearErrors
    Rename "$INSTDIR\$Name" "${OLD}\$Name"
    ${If} ${Errors}
      StrCpy $SwapFailed $Name
    ${EndIf}
  ${EndIf}
FunctionEnd
Function PlaceName
  ${If} $SwapFailed == ""
    ClearErrors
    Rename "${NEW}\$Name" "$INSTDIR\$Name"
    ${If} ${Errors}
      StrCpy $SwapFailed $Name
    ${EndIf}
  ${EndIf}
FunctionEnd
; A new file already placed goes back beside the others unpacked.
Function UnplaceName
  ${IfNot} ${FileExists} "${NEW}\$Name"
  ${AndIf} ${FileExists} "$INSTDIR\$Name"
    Rename "$INSTDIR\$Name" "${NEW}\$Name"
  ${EndIf}
FunctionEnd
Function RestoreName
  ${If} ${FileExists} "${OLD}\$Name"
  ${AndIfNot} ${FileExists} "$INSTDIR\$Name"
    Rename "${OLD}\$Name" "$INSTDIR\$Name"
  ${EndIf}
FunctionEnd
Function DropName
  Delete "${OLD}\$Name"
FunctionEnd
Function DiscardName
  Delete "${NEW}\$Name"
FunctionEnd
!macro BACKUP NAME
  !insertmacro NAME_CALL BackupName "${NAME}"
!macroend
!macro PLACE NAME
  !insertmacro NAME_CALL PlaceName "${NAME}"
!macroend
!macro UNPLACE NAME
  !insertmacro NAME_CALL UnplaceName "${NAME}"
!macroend
!macro RESTORE NAME
  !insertmacro NAME_CALL RestoreName "${NAME}"
!macroend
!macro DROP NAME
  !insertmacro NAME_CALL DropName "${NAME}"
!macroend
!macro DISCARD NAME
  !insertmacro NAME_CALL DiscardName "${NAME}"
!macroend
!macro STAGE_PAGE NAME
  File "${PAGES}/${NAME}"
!macroend
!macro LIST_NAME NAME
  FileWrite $ListFile "${NAME}$\r$\n"
!macroend

; The unpacked version goes in by renames in the folder: every old file aside, then every new one
; in place, then the old ones deleted. When a name cannot be moved (a file held open), what moved
; goes back: the folder holds the old version whole. $SwapFailed names the file that was held.
Function Swap
  StrCpy $SwapFailed ""
  ; Old files that a swap cut short left aside (the next steps need their names free).
  StrCpy $Op "drop"
  Call ForPrevious
  !insertmacro TV_NAMES DROP
  CreateDirectory "${OLD}"
  StrCpy $Op "backup"
  Call ForPrevious
  !insertmacro TV_NAMES BACKUP
  ${If} $SwapFailed == ""
    !insertmacro TV_NAMES PLACE
    ${If} $SwapFailed != ""
      !insertmacro TV_NAMES UNPLACE
    ${EndIf}
  ${EndIf}
  ${If} $SwapFailed != ""
    !insertmacro TV_NAMES RESTORE
    StrCpy $Op "restore"
    Call ForPrevious
  ${Else}
    ; Names of the earlier version that this one no longer has go too.
    StrCpy $Op "drop"
    Call ForPrevious
    !insertmacro TV_NAMES DROP
  ${EndIf}
  RMDir "${OLD}"
FunctionEnd

; Removes the unpacked files.
Function DiscardNew
  !insertmacro TV_NAMES DISCARD
  RMDir "${NEW}"
  RMDir "${OLD}"
FunctionEnd

; Removes what this run unpacked and the folders it created (while empty).
Function Discard
  Call DiscardNew
  ${If} $CreatedBelow == ""
    Return
  ${EndIf}
  StrCpy $R1 "$INSTDIR"
  ${Do}
    ${If} $R1 == $CreatedBelow
    ${OrIf} $R1 == ""
      ${Break}
    ${EndIf}
    RMDir "$R1"
    ${GetParent} "$R1" $R1
  ${Loop}
FunctionEnd

; A silent installation (an update) starts the program again, hidden when it ran hidden.
Function StartProgram
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/MINIMIZED" $1
  ${If} ${Errors}
    Exec '"$INSTDIR\tarrowvane.exe"'
  ${Else}
    Exec '"$INSTDIR\tarrowvane.exe" --minimized'
  ${EndIf}
FunctionEnd

; After a failed or refused update, the copy that was there runs again once the one that started
; the update has ended. One that would not quit is left as is.
Function RestartProgram
  ${If} $StillRunning == 1
    Return
  ${EndIf}
  StrCpy $Polls 0
  ${Do}
    Call FindRunning
    ${If} $R0 == 0
      ${Break}
    ${EndIf}
    System::Call 'kernel32::WaitForSingleObject(p R0, i 250) i'
    System::Call 'kernel32::CloseHandle(p R0)'
    IntOp $Polls $Polls + 1
    ${If} $Polls >= ${QUIT_POLLS}
      Return
    ${EndIf}
  ${Loop}
  FindWindow $R1 "${TRAY_CLASS}"
  ${If} $R1 == 0
  ${AndIf} ${FileExists} "$INSTDIR\tarrowvane.exe"
    Call StartProgram
  ${EndIf}
FunctionEnd

Function .onInstSuccess
  ${If} ${Silent}
    Call StartProgram
  ${EndIf}
FunctionEnd

; A failed installation (a folder or file it cannot write, a folder it refused, a newer version
; in a silent run) leaves the folder as it was; the copy it closed runs again.
Function .onInstFailed
  SetOutPath "$TEMP"
  Call Discard
  ${If} ${Silent}
  ${OrIf} $Closed == 1
    Call RestartProgram
  ${EndIf}
FunctionEnd

Section "Install"
  ; The folder page checks this; a silent installation has no page.
  Call CheckFolder
  ${If} $Problem != ""
    MessageBox MB_OK|MB_ICONSTOP "$Problem" /SD IDOK
    Abort "$Problem"
  ${EndIf}
  ${If} ${Silent}
    Call CheckVersion
    ${If} $R0 != 1
      Abort "A newer version is installed in $INSTDIR"
    ${EndIf}
  ${EndIf}
  Call CloseRunning
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    StrCpy $CreatedBelow $Existing
  ${EndIf}
  ; Unpacked beside the installed version (left by an installation cut short: replaced).
  SetOutPath "${NEW}"
  SetOverwrite on
  File "/oname=tarrowvane.exe" "${PROGRAM}"
  ; The pages beside the program, where the shipped build looks first.
  !insertmacro TV_PAGES STAGE_PAGE
  File "/oname=Uninstall.exe" "${UNINSTALLER}"
  ClearErrors
  FileOpen $ListFile "${NEW}\${LIST}" w
  !insertmacro TV_NAMES LIST_NAME
  FileClose $ListFile
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "Tarrowvane could not write its files in $INSTDIR." /SD IDOK
    Abort "Cannot write ${LIST}"
  ${EndIf}
  ; Nothing of ours is the current folder while the folders are swapped and removed.
  SetOutPath "$TEMP"
  Call Swap
  ${If} $SwapFailed != ""
    MessageBox MB_OK|MB_ICONSTOP "Tarrowvane could not be updated: $\"$INSTDIR\$SwapFailed$\" is in use by another program. Nothing was changed.$\r$\n$\r$\nClose that program, then run this again." /SD IDOK
    Abort "$SwapFailed is in use"
  ${EndIf}
  Call DiscardNew
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\tarrowvane.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tarrowvane.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

!endif
