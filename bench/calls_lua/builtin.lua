-- Builtin calls: a library function that writes an empty text, n times.
local write = io.write

local function loop(n)
  local i = 1
  while i <= n do
    write("")
    i = i + 1
  end
  return i
end

local n = tonumber(arg[1]) or 1000000
local reps = tonumber(arg[2]) or 5
local best = math.huge
for _ = 1, reps do
  local t0 = os.clock()
  loop(n)
  local t = os.clock() - t0
  if t < best then best = t end
end
print(string.format("%.9f", best))
