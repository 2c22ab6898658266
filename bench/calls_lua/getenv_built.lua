-- A library function given a name made at run time: one of sixteen names that are not set.
local getenv = os.getenv

local function loop(n)
  local acc = 0
  local i = 1
  while i <= n do
    local v = getenv("VRK_BENCH_UNSET_" .. (i % 16)) or ""
    acc = acc + #v + i
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(loop, 1000000)
