; The Tavro Agent installer, TavroAgentSetup.exe.
;
;   makensis -DARCH=x86|amd64 -DTREE=<installed tree> -DSOURCE_DIR=<repository>
;            -DOUTFILE=<setup.exe> -D<layout path>=... TavroAgent.nsi
;
; Installs, under the folder the user picks (default "Program Files\Tavro
; Agent"), the tree a Windows build installs (cmake --install, laid out by
; cmake/InstallationLayout.cmake, which passes its paths as AGENT, BIN_DIR,
; DOCUMENT_DIR, DATA_DIR, CONFIG_DIR, CONFIG_IN_TREE, LOG_DIR and
; LOG_FILE): bin\TavroAgent.exe, bin\htdocs\ (the demo site),
; data\config\rt.xml (kept if present, so a reinstall keeps the
; configuration) and log\ with an empty Durnel.log (kept if present), which
; every user may write but not delete, plus a Start-menu entry and,
; optionally, a start at log-on.  The uninstaller stops a running agent
; first and keeps log\ and data\ unless asked to remove them.
;
; Silent use:  TavroAgentSetup.exe /S [/LOGON] [/D=<folder>]
;              Uninstall.exe /S [/REMOVEDATA]
; (/D= must come last and is given without quotes, as with every NSIS
; installer.)

!include FileFunc.nsh
!include LogicLib.nsh
!include WinMessages.nsh

!define PRODUCT "Tavro Agent"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TavroAgent"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; How long a running agent gets to stop: 50 checks, 200 ms apart.
!define STOP_CHECKS 50

!if "${ARCH}" == "amd64"
  Target amd64-unicode
  InstallDir "$PROGRAMFILES64\${PRODUCT}"
!else
  Target x86-unicode
  InstallDir "$PROGRAMFILES\${PRODUCT}"
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
Icon "${SOURCE_DIR}/res/tray.ico"
UninstallIcon "${SOURCE_DIR}/res/tray.ico"
ShowInstDetails show
ShowUninstDetails show

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage components
UninstPage instfiles

; Asks a running agent to end as its Exit would (it handles a close request
; of its hidden window that way) and waits until its window is gone.
!macro DEFINE_STOP_RUNNING_AGENT prefix
Function ${prefix}StopRunningAgent
  StrCpy $1 0
  ${Do}
    FindWindow $0 "${PRODUCT}" "${PRODUCT}"
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    ${If} $1 = 0
      DetailPrint "Stopping the running ${PRODUCT}"
      SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=10000
    ${EndIf}
    Sleep 200
    IntOp $1 $1 + 1
  ${LoopWhile} $1 < ${STOP_CHECKS}
FunctionEnd
!macroend
!insertmacro DEFINE_STOP_RUNNING_AGENT ""
!insertmacro DEFINE_STOP_RUNNING_AGENT "un."

Section "${PRODUCT}" SectionAgent
  SectionIn RO
  Call StopRunningAgent

  ; The program and the demo site (with its CGI program built for Windows).
  SetOutPath "$INSTDIR\${BIN_DIR}"
  File /r "${TREE}/${BIN_DIR}/*"
  SetOutPath "$INSTDIR\${CONFIG_DIR}"
  SetOverwrite off
  File "${TREE}/${CONFIG_IN_TREE}"
  SetOverwrite on
  CreateDirectory "$INSTDIR\${LOG_DIR}"
  ; The log file is created here, by the administrator who installs, and
  ; kept with its entries when it exists ("a" opens it without emptying it):
  ; a file a user's agent created would be that user's, who could delete it
  ; and put something else in its place for the other users' agents.  One
  ; such file from an earlier installation is handed to the Administrators
  ; group before the folder's rights are set, which then replace the rights
  ; its creator inherited.
  FileOpen $0 "$INSTDIR\${LOG_FILE}" a
  FileClose $0
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$INSTDIR\${LOG_FILE}" /setowner *S-1-5-32-544'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Could not give $INSTDIR\${LOG_FILE} to the Administrators group (icacls: $0)"
  ${EndIf}
  ; Every user's agent writes its log here, also users who may not write
  ; anywhere else under Program Files (their log would otherwise go nowhere,
  ; or into a VirtualStore nobody looks at): read, write data and append
  ; (in the folder: create files), no more: neither delete nor change a
  ; file's attributes.  /grant:r replaces what an earlier installation
  ; granted (modify, which includes delete).  The groups are named by their
  ; SIDs, which hold whatever the system's language calls them.
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$INSTDIR\${LOG_DIR}" /grant:r *S-1-5-32-545:(OI)(CI)(RX,WD,AD)'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Could not let every user write $INSTDIR\${LOG_DIR} (icacls: $0)"
  ${EndIf}
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\${AGENT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\Uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${AGENT},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section /o "Start at log-on" SectionLogon
  WriteRegStr HKLM "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${AGENT}"'
SectionEnd

Function .onInit
  SetShellVarContext all
  !if "${ARCH}" == "amd64"
    SetRegView 64
  !endif
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/LOGON" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SectionLogon} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

Section "un.${PRODUCT}" SectionUninstallAgent
  SectionIn RO
  Call un.StopRunningAgent

  Delete "$INSTDIR\${AGENT}"
  RMDir /r "$INSTDIR\${DOCUMENT_DIR}"
  RMDir "$INSTDIR\${BIN_DIR}"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir /r "$SMPROGRAMS\${PRODUCT}"
  DeleteRegValue HKLM "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Log and configuration (log, data)" SectionUninstallData
  RMDir /r "$INSTDIR\${LOG_DIR}"
  RMDir /r "$INSTDIR\${DATA_DIR}"
SectionEnd

; Last: the folder goes only when nothing was kept in it.
Section "-un.Folder"
  RMDir "$INSTDIR"
SectionEnd

Function un.onInit
  SetShellVarContext all
  !if "${ARCH}" == "amd64"
    SetRegView 64
  !endif
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SectionUninstallData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
