#!/usr/bin/env bash
# Fetches the WebView2 SDK (NuGet package Microsoft.Web.WebView2, pinned) with the dotnet CLI
# and lays out what the Windows build takes from it: the native header WebView2.h and the
# x64 WebView2Loader.dll. mingw does not link the package's MSVC static loader, so the program
# loads the DLL at run time and the installer copies it beside the executable.
#
# Nothing of the SDK enters the clone: the package is restored into
# $TESSARY_WEBVIEW2_CACHE (default /var/cache/tessary-webview2)/<version>, and
# "current" points at it. A second run with the same version does nothing. The folder with
# include/ and x64/ is printed on the last line.
#
# Usage: scripts/webview2-sdk.sh
set -euo pipefail

version=1.0.3719.77
layout=2 # bumped when what is laid out below changes
root=${TESSARY_WEBVIEW2_CACHE:-/var/cache/tessary-webview2}
sdk=$root/$version

say() { printf '[webview2-sdk] %s\n' "$*" >&2; }
die() {
  say "error: $*"
  exit 1
}

if [[ $(cat "$sdk/.complete" 2> /dev/null) == "$layout" ]]; then
  ln -sfn "$version" "$root/current"
  echo "$sdk"
  exit 0
fi
command -v dotnet > /dev/null || die "the dotnet CLI is needed to fetch the WebView2 SDK"

mkdir -p "$root"
exec 9> "$root/.lock"
flock 9
work=$(mktemp -d "$root/.restore.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A project that only names the package: restoring it downloads the package and nothing else.
cat > "$work/fetch.csproj" << PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>netstandard2.0</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include="Microsoft.Web.WebView2" Version="$version" />
  </ItemGroup>
</Project>
PROJECT
say "restoring Microsoft.Web.WebView2 $version"
DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
  dotnet restore "$work/fetch.csproj" --packages "$work/packages" > "$work/restore.log" 2>&1 ||
  {
    cat "$work/restore.log" >&2
    die "dotnet restore failed"
  }

package=$work/packages/microsoft.web.webview2/$version/build/native
[[ -f $package/include/WebView2.h && -f $package/x64/WebView2Loader.dll ]] ||
  die "the package has no native header or x64 loader under $package"

rm -rf "$sdk"
mkdir -p "$sdk/include" "$sdk/x64"
cp "$package"/include/*.h "$sdk/include/"
cp "$package/x64/WebView2Loader.dll" "$sdk/x64/"
# The header names EventToken.h, which mingw-w64 ships in lower case.
printf '#include <eventtoken.h>\n' > "$sdk/include/EventToken.h"
cp "$work/packages/microsoft.web.webview2/$version/LICENSE.txt" "$sdk/" 2> /dev/null || true
echo "$layout" > "$sdk/.complete"
ln -sfn "$version" "$root/current"
say "ready: $sdk"
echo "$sdk"
