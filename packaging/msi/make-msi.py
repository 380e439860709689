"""Makes the per-machine Windows Installer package (.msi) from a staged
install folder, with wixl (msitools), so that the same folder always gives
the same bytes.

wixl writes a random package code and the build's time into the package,
and the cabinet keeps each file's modification time. So: the staged files
get the package time; the product code is derived from the version and the
edition (demo or release), the package code from the package's content, and
both summary times are the package time.

usage: make-msi.py STAGED_FOLDER OUTPUT.msi SETTINGS.json
SETTINGS (written by cpack-msi.cmake) holds, among the package's facts:
name, version, publisher, description, launcher, icon, upgrade_code,
edition ("" or "-demo"), time (seconds since 1970), key (the product's own
HKLM key, where the install folder is remembered), homepage and support_url
(either may be empty).

Python writes bytecode beside each module it imports, in __pycache__: the
package's removal rules (RemoveFile table) take that away with the module,
and the __pycache__ folder if that leaves it empty, on uninstall and on an
upgrade (which removes the older version first).
"""

import functools
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from xml.sax.saxutils import quoteattr


def identifier(kind, relative):
    """A stable Windows Installer identifier for a file or folder."""
    return f"{kind}_{hashlib.sha256(relative.encode('utf-8')).hexdigest()[:24]}"


def guid(namespace, text):
    return str(uuid.uuid5(namespace, text)).upper()


@functools.cache
def bytecode_names(staged):
    """The names of the bytecode that Python writes for a module `m`:
    m.cpython-3XY.pyc and its optimised forms for the interpreter in py/, and
    any cpython-* as a pattern. Windows Installer expands the pattern; Wine's
    does not, so the interpreter's own names are listed as well."""
    names = ["{}.cpython-*.pyc"]
    for dll in sorted((staged / "py").glob("python3*.dll")):
        if version := re.fullmatch(r"python3(\d+)\.dll", dll.name, re.IGNORECASE):
            tag = f"cpython-3{version[1]}"
            names += [f"{{}}.{tag}.pyc", f"{{}}.{tag}.opt-1.pyc", f"{{}}.{tag}.opt-2.pyc"]
    return names


def folder_xml(staged, folder, namespace, components, depth, removals):
    """The Directory content for `folder`: one component a file, whose GUID
    follows from its path, so it stays the same from version to version.
    `removals` gets the RemoveFile rows for the bytecode of its modules."""
    indent = "  " * depth
    lines = []
    entries = sorted(folder.iterdir(), key=lambda p: p.name)
    cache = (folder / "__pycache__").relative_to(staged).as_posix()
    modules = [e for e in entries if e.is_file() and e.suffix == ".py"]
    if modules and not (folder / "__pycache__").is_dir():
        lines.append(f'{indent}<Directory Id="{identifier("dir", cache)}" Name="__pycache__"/>')
    component = lambda module: identifier("cmp", module.relative_to(staged).as_posix())
    for module in modules:
        for name in bytecode_names(staged):
            name = name.format(module.stem)
            removals.append((identifier("rm", f"{cache}/{name}"), component(module), name, cache))
    if modules:  # the folder itself, when the last module goes
        removals.append((identifier("rm", cache), component(modules[-1]), "", cache))
    for entry in entries:
        relative = entry.relative_to(staged).as_posix()
        if entry.is_dir():
            lines.append(
                f"{indent}<Directory Id={quoteattr(identifier('dir', relative))} "
                f"Name={quoteattr(entry.name)}>"
            )
            lines += folder_xml(staged, entry, namespace, components, depth + 1, removals)
            lines.append(f"{indent}</Directory>")
        else:
            component = identifier("cmp", relative)
            components.append(component)
            lines.append(
                f"{indent}<Component Id={quoteattr(component)} "
                f"Guid={quoteattr(guid(namespace, 'file:' + relative.lower()))} Win64=\"yes\">"
            )
            lines.append(
                f"{indent}  <File Id={quoteattr(identifier('file', relative))} "
                f'Name={quoteattr(entry.name)} Source={quoteattr(relative)} KeyPath="yes"/>'
            )
            lines.append(f"{indent}</Component>")
    return lines


def source(staged, settings, product_code, icon_name, removals):
    """The package's WiX source; the icon lies beside the staged folder.
    `removals` gets the rows that wixl cannot write for the RemoveFile table."""
    namespace = uuid.UUID(settings["upgrade_code"])
    components = []
    files = folder_xml(staged, staged, namespace, components, 5, removals)
    name, key = settings["name"], settings["key"]
    launcher = settings["launcher"]
    downgrade = (
        f"A newer version of {name} is already installed. Uninstall it first to install this one."
    )
    refs = "\n".join(
        f'      <ComponentRef Id="{c}"/>' for c in components + ["StartMenu", "DesktopShortcut"]
    )
    # Where installed apps sends users for more, for help, and for updates.
    links = "".join(
        f'\n    <Property Id="{name}" Value={quoteattr(value)}/>'
        for name, value in (
            ("ARPURLINFOABOUT", settings["homepage"]),
            ("ARPURLUPDATEINFO", settings["homepage"]),
            ("ARPHELPLINK", settings["support_url"]),
        )
        if value
    )
    return f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="{product_code}" Name={quoteattr(name)} Language="1033"
           Version={quoteattr(settings["version"])} Manufacturer={quoteattr(settings["publisher"])}
           UpgradeCode="{settings["upgrade_code"].upper()}">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"
             Description={quoteattr(settings["description"])}/>
    <Media Id="1" Cabinet="product.cab" EmbedCab="yes"/>
    <MajorUpgrade DowngradeErrorMessage={quoteattr(downgrade)}/>

    <Icon Id="{icon_name}" SourceFile="../{icon_name}"/>
    <Property Id="ARPPRODUCTICON" Value="{icon_name}"/>
    <Property Id="ARPNOMODIFY" Value="1"/>{links}

    <!-- The folder actually used is remembered, so that an upgrade stays in
         it and an uninstall removes the files from there. A folder given on
         the command line still wins over the remembered one when installing:
         the search would overwrite it, so it is kept aside and put back. -->
    <Property Id="INSTALLDIR">
      <RegistrySearch Id="RememberedFolder" Root="HKLM" Key={quoteattr(key)}
                      Name="InstallDir" Type="raw" Win64="yes"/>
    </Property>
    <!-- DESKTOP_SHORTCUT is remembered too, so that an upgrade keeps the
         desktop shortcut and an uninstall knows to remove it. -->
    <Property Id="DESKTOP_SHORTCUT">
      <RegistrySearch Id="RememberedDesktopShortcut" Root="HKLM" Key={quoteattr(key)}
                      Name="DesktopShortcut" Type="raw" Win64="yes"/>
    </Property>
    <CustomAction Id="KeepGivenFolder" Property="GIVEN_INSTALLDIR" Value="[INSTALLDIR]"
                  Execute="firstSequence"/>
    <CustomAction Id="UseGivenFolder" Property="INSTALLDIR" Value="[GIVEN_INSTALLDIR]"
                  Execute="firstSequence"/>
    <!-- The entry names the folder, as installed apps and package managers
         expect. -->
    <CustomAction Id="NameFolderInEntry" Property="ARPINSTALLLOCATION" Value="[INSTALLDIR]"/>
    <!-- Numbered, not placed Before= or After=: wixl orders those
         differently from one build to the next. AppSearch is 50,
         CostFinalize 1000. -->
    <InstallUISequence>
      <Custom Action="KeepGivenFolder" Sequence="49"/>
      <Custom Action="UseGivenFolder" Sequence="51">GIVEN_INSTALLDIR AND NOT Installed</Custom>
    </InstallUISequence>
    <InstallExecuteSequence>
      <Custom Action="KeepGivenFolder" Sequence="49"/>
      <Custom Action="UseGivenFolder" Sequence="51">GIVEN_INSTALLDIR AND NOT Installed</Custom>
      <Custom Action="NameFolderInEntry" Sequence="1001"/>
    </InstallExecuteSequence>

    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name={quoteattr(name)}>
{os.linesep.join(files)}
        </Directory>
      </Directory>
      <Directory Id="ProgramMenuFolder">
        <Component Id="StartMenu" Guid="{guid(namespace, 'start menu shortcut')}" Win64="yes">
          <Shortcut Id="StartMenuShortcut" Name={quoteattr(name)}
                    Target={quoteattr("[INSTALLDIR]" + launcher)} WorkingDirectory="INSTALLDIR"
                    Icon="{icon_name}"/>
          <RegistryValue Root="HKLM" Key={quoteattr(key)} Name="InstallDir" Type="string"
                         Value="[INSTALLDIR]" KeyPath="yes"/>
        </Component>
      </Directory>
      <!-- A desktop shortcut for all users, when DESKTOP_SHORTCUT=1 (its
           condition is set in the Component table: wixl takes none). -->
      <Directory Id="DesktopFolder">
        <Component Id="DesktopShortcut" Guid="{guid(namespace, 'desktop shortcut')}" Win64="yes">
          <Shortcut Id="DesktopShortcut" Name={quoteattr(name)}
                    Target={quoteattr("[INSTALLDIR]" + launcher)} WorkingDirectory="INSTALLDIR"
                    Icon="{icon_name}"/>
          <RegistryValue Root="HKLM" Key={quoteattr(key)} Name="DesktopShortcut" Type="string"
                         Value="1" KeyPath="yes"/>
        </Component>
      </Directory>
    </Directory>

    <Feature Id="Complete" Level="1">
{refs}
    </Feature>
  </Product>
</Wix>
"""


def content_hash(staged, wxs):
    digest = hashlib.sha256(wxs.encode("utf-8"))
    for path in sorted(p for p in staged.rglob("*") if p.is_file()):
        digest.update(path.relative_to(staged).as_posix().encode("utf-8") + b"\0")
        digest.update(hashlib.sha256(path.read_bytes()).digest())
    return digest.hexdigest()


def export_table(msi, table):
    return subprocess.run(
        ["msiinfo", "export", str(msi), table], check=True, capture_output=True, text=True
    ).stdout


def import_table(msi, work, table, text):
    idt = work / f"{table}.idt"
    idt.write_text(text)
    subprocess.run(["msibuild", str(msi), "-i", str(idt)], check=True)


def main(staged, output, settings_file):
    staged, output = pathlib.Path(staged), pathlib.Path(output).absolute()
    settings = json.loads(pathlib.Path(settings_file).read_text(encoding="utf-8"))
    stamp = int(settings["time"])
    namespace = uuid.UUID(settings["upgrade_code"])
    product_code = "{" + guid(namespace, settings["version"] + settings["edition"]) + "}"

    with tempfile.TemporaryDirectory(prefix="msi-") as work:
        # wixl wants relative sources: lay the folder out with the icon
        # beside it, all with the package time.
        work = pathlib.Path(work)
        root = work / "files"
        shutil.copytree(staged, root)
        icon_name = "launcher.ico"
        shutil.copyfile(settings["icon"], work / icon_name)
        for path in [work / icon_name, *root.rglob("*")]:
            os.utime(path, (stamp, stamp), follow_symlinks=False)
        removals = []
        wxs = source(root, settings, product_code, icon_name, removals)
        (work / "product.wxs").write_text(wxs, encoding="utf-8")
        msi = work / "product.msi"
        subprocess.run(
            ["wixl", "-a", "x64", "-o", str(msi), str(work / "product.wxs")],
            cwd=root,
            check=True,
        )

        # The older version must go before this one is installed, so that it
        # still finds its files where its remembered folder says: wixl puts
        # RemoveExistingProducts after InstallFinalize and cannot be told
        # otherwise, so it is moved to just after InstallValidate (1400).
        table = export_table(msi, "InstallExecuteSequence")
        table = table.replace("RemoveExistingProducts\t\t6601", "RemoveExistingProducts\t\t1401")
        import_table(msi, work, "InstallExecuteSequence", table)

        # Python's bytecode goes when its module goes (2: on removal); a row
        # without a file name removes the folder once it is empty.
        rows = export_table(msi, "RemoveFile").rstrip("\r\n").splitlines()
        rows += [
            "\t".join((key, component, name, identifier("dir", folder), "2"))
            for key, component, name, folder in removals
        ]
        import_table(msi, work, "RemoveFile", "\r\n".join(rows) + "\r\n")

        # What the updater wrote for this install goes with its last
        # uninstall (not with an upgrade, which the updater may be running):
        # its metadata, downloads and log under %ProgramData%, the status it
        # records in the registry, and the task that the deploying guide has
        # admins register for it. Windows Installer knows none of them by
        # name (the downloads are named by version), so deferred actions
        # remove them as SYSTEM (2048: no impersonation; 64: a failure does
        # not undo the uninstall), just before the registry values go (2600).
        data = f"[CommonAppDataFolder]{settings['publisher']}"
        status = f"HKLM\\{settings['key']}\\UpdateStatus"
        task = f"{settings['name']} update (all users)"
        actions = {
            "RemoveUpdaterTask": f'"[System64Folder]schtasks.exe" /Delete /TN "{task}" /F',
            "RemoveUpdaterStatus": f'"[System64Folder]reg.exe" delete "{status}" /f /reg:64',
            "RemoveUpdaterData": f'"[System64Folder]cmd.exe" /d /s /c "rd /s /q '
            f'"{data}\\{settings["name"]}" & rd "{data}""',
        }
        actions_table = export_table(msi, "CustomAction").rstrip("\r\n")
        sequence = export_table(msi, "InstallExecuteSequence").rstrip("\r\n")
        for number, (action, command) in enumerate(actions.items(), 2597):
            if len(command) > 255:  # the most that the Target column holds
                raise SystemExit(f"{action}: the command is longer than 255 characters")
            actions_table += f"\r\n{action}\t{34 + 64 + 1024 + 2048}\tTARGETDIR\t{command}\t"
            sequence += f'\r\n{action}\tREMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE\t{number}'
        import_table(msi, work, "CustomAction", actions_table + "\r\n")
        import_table(msi, work, "InstallExecuteSequence", sequence + "\r\n")

        # The desktop shortcut only when asked for.
        rows = export_table(msi, "Component").splitlines()
        for i, row in enumerate(rows):
            cells = row.split("\t")
            if cells[0] == "DesktopShortcut":
                cells[4] = 'DESKTOP_SHORTCUT = "1"'
                rows[i] = "\t".join(cells)
        import_table(msi, work, "Component", "\r\n".join(r for r in rows if r) + "\r\n")

        # The summary: a package code from the content, and the package time.
        package_code = "{" + guid(namespace, "package:" + content_hash(root, wxs)) + "}"
        when = time.strftime("%Y/%m/%d %H:%M:%S", time.gmtime(stamp))
        rows = []
        for row in export_table(msi, "_SummaryInformation").splitlines():
            number, _, value = row.partition("\t")
            value = {"9": package_code, "12": when, "13": when}.get(number, value)
            rows.append(f"{number}\t{value}")
        import_table(msi, work, "_SummaryInformation", "\r\n".join(rows) + "\r\n")
        shutil.copyfile(msi, output)
    print(f"{output}: product code {product_code}")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
